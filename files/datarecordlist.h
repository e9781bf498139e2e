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
        : m_text(std::move(text)), m_lines(std::move(lines))
    {
    }
    // Convenience for callers that have the lines at hand.
    explicit DataRecordList(const std::vector<std::string>& lines);

    std::size_t size() const { return m_lines.size(); }
    bool empty() const { return m_lines.empty(); }
    std::string_view operator[](std::size_t index) const
    {
        return std::string_view(m_text).substr(m_lines[index].first, m_lines[index].second);
    }

private:
    std::string m_text;
    std::vector<std::pair<std::size_t, std::size_t>> m_lines; // offset, length
};

} // namespace mmp
