#pragma once
// The history's schema, one step per version, each in both back ends' words. A store at version
// n takes the steps after n in order, in one transaction; a store newer than the last step is
// refused and left untouched. Steps are only ever added: a released step never changes.

#include <span>
#include <string_view>

namespace mmp {

struct HistoryMigration
{
    int version; // the schema's version once this step has run
    std::string_view sqlite;
    std::string_view postgresql;
};

std::span<const HistoryMigration> HistoryMigrations();
// The version this program writes: the last step's.
int HistorySchemaVersion();

} // namespace mmp
