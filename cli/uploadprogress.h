#pragma once
// How an upload shows its progress on standard error: a bar redrawn in place with records,
// rate and time left when it is a terminal, plain lines (at most one a second) otherwise.

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace mmp {

class UploadProgress
{
public:
    UploadProgress(std::FILE* out, bool terminal);

    void Begin(std::size_t total);
    void Step();
    void End();

    std::size_t done() const { return m_done; }
    std::size_t total() const { return m_total; }

private:
    using Clock = std::chrono::steady_clock;

    void Show(bool final);

    std::FILE* const m_out;
    const bool m_terminal;
    std::size_t m_total = 0;
    std::size_t m_done = 0;
    Clock::time_point m_start;
    Clock::time_point m_shown;
};

} // namespace mmp
