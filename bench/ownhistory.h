#pragma once
// What the benchmarks that run dlmx or the window give them: a service history of their own in
// a temporary folder, never the bench's nor, through MMP_HISTORY, a shop's shared one. Set in
// the benchmark's environment, which each program it starts inherits: MMP_HISTORY, the spools
// under XDG_DATA_HOME and the window's settings (where a shared history may be chosen) under
// XDG_CONFIG_HOME. Held for as long as the benchmarks run; the folder goes with it.

#include "tests/support/temporaryfolder.h"

#include <cstdlib>
#include <stdexcept>

namespace mmp::bench {

class OwnHistory
{
public:
    OwnHistory() : m_folder("mmp-bench-history")
    {
        if (m_folder.path().empty()) {
            throw std::runtime_error("no temporary folder for the service history");
        }
        ::setenv("MMP_HISTORY", (m_folder.path() / "history.sqlite3").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_folder.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_folder.path() / "config").c_str(), 1);
    }

private:
    test::TemporaryFolder m_folder;
};

} // namespace mmp::bench
