#pragma once
// The first parameter record read from each meter during this run, keyed by the meter's
// Bluetooth address. Entries are never changed or removed while the store lives, so a
// revert always goes back to the very first read.

#include "paramblock.h"

#include <array>
#include <cstdint>
#include <deque>

namespace mmp {

struct savedata
{
    std::uint64_t MeterAddress = 0;
    std::array<std::uint8_t, kParamBlockSize> SavedBlock{}; // memory order
};

class FirstReadStore
{
public:
    // The oldest entry whose address matches in all 64 bits, or nullptr.
    const savedata* FindFirstRead(std::uint64_t address) const;
    // Appends a copy of rec unless the address already has an entry.
    void KeepFirstRead(const ParamBlock& rec, std::uint64_t address);
    static void RestoreInto(const savedata& entry, ParamBlock& rec);

    std::size_t size() const { return m_entries.size(); }

private:
    std::deque<savedata> m_entries; // a deque keeps found entries where they are as the store grows
};

} // namespace mmp
