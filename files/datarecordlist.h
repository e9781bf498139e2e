#pragma once
// The records of a data file, as read: one text holding them all and the place of each
// record in it, so that a large file costs one allocation instead of one per record.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mmp {

class DataRecordList
{
public:
    DataRecordList() = default;
    DataRecordList(std::string text, std::vector<std::pair<std::size_t, std::size_t>> lines)
        : m_text(std::move(text)), m_lines(std::move(lines)), m_count(m_lines.size())
    {
    }
    // count lines that follow one another in text, each ended by CR, LF or CR LF and none
    // empty; starts holds where every kStride-th of them begins (0, kStride, ...). A large file
    // is kept with next to no memory beyond its text, and a record is found by passing at
    // most kStride - 1 line ends, which costs nothing beside sending it.
    DataRecordList(std::string text, std::vector<std::size_t> starts, std::size_t count)
        : m_text(std::move(text)), m_starts(std::move(starts)), m_count(count)
    {
    }
    // Convenience for callers that have the lines at hand.
    explicit DataRecordList(const std::vector<std::string>& lines);

    static constexpr std::size_t kStride = 64;

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::string_view operator[](std::size_t index) const;

private:
    std::string m_text;
    std::vector<std::pair<std::size_t, std::size_t>> m_lines; // offset, length; or else
    std::vector<std::size_t> m_starts;                        // every kStride-th line's offset
    std::size_t m_count = 0;
};

} // namespace mmp
