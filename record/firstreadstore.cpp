/*
 * Keeps one byte-for-byte copy of a parameter record per address, so that a revert can copy the
 * first read back over an edited record.
 */
#include "firstreadstore.h"

#include <cstring>

namespace mmp {

const savedata* FirstReadStore::FindFirstRead(std::uint64_t address) const
{
    for (const savedata& entry : m_entries) {
        if (entry.MeterAddress == address) {
            return &entry;
        }
    }
    return nullptr;
}

void FirstReadStore::KeepFirstRead(const ParamBlock& rec, std::uint64_t address)
{
    // A later read may already hold changed values, so a known address keeps its first entry.
    if (FindFirstRead(address) != nullptr) {
        return;
    }
    savedata entry;
    entry.MeterAddress = address;
    std::memcpy(entry.SavedBlock.data(), &rec, kParamBlockSize);
    m_entries.push_back(entry);
}

void FirstReadStore::RestoreInto(const savedata& entry, ParamBlock& rec)
{
    std::memcpy(&rec, entry.SavedBlock.data(), kParamBlockSize);
}

} // namespace mmp
