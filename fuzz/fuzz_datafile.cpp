// The data-file check on any bytes: what it accepts must be what the upload can send.
#include "files/datafile.h"
#include "files/strtoint.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const mmp::DataFileCheck check =
        mmp::CheckDataFile(std::string(reinterpret_cast<const char*>(data), size));
    if (check.ok() != check.records.has_value()) {
        std::abort();
    }
    if (!check.ok()) {
        return 0;
    }
    const mmp::DataRecordList& records = *check.records;
    if (records.size() < 4 || records.size() % 4 != 0) {
        std::abort();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = mmp::Trim(records[i]);
        if (record.empty() || record.front() != ':' || record.size() > mmp::kMaxRecordLength ||
            records[i].find_first_of("\r\n") != std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
