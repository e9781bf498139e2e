/*
 * Translates between history kinds and their words through one shared table, searched from either
 * side, so that the two directions cannot disagree.
 */
#include "historyevent.h"

#include <array>
#include <utility>

namespace mmp {
namespace {

constexpr std::array<std::pair<HistoryKind, std::string_view>, 4> kKindNames{{
    {HistoryKind::Read, "read"},
    {HistoryKind::Write, "write"},
    {HistoryKind::Verify, "verify"},
    {HistoryKind::Upload, "upload"},
}};

} // namespace

std::string_view HistoryKindName(HistoryKind kind)
{
    for (const auto& [each, name] : kKindNames) {
        if (each == kind) {
            return name;
        }
    }
    // A value outside the table, such as one cast from an integer, gets an empty name.
    return {};
}

std::optional<HistoryKind> ParseHistoryKind(std::string_view name)
{
    for (const auto& [kind, each] : kKindNames) {
        if (each == name) {
            return kind;
        }
    }
    return std::nullopt;
}

} // namespace mmp
