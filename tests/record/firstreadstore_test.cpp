/*
 * Checks a store that keeps one record for each meter address, the first one it is given. The
 * tests put records in with KeepFirstRead, look the entry up by address and copy it back into a
 * ParamBlock with RestoreInto, since the restored record is what they compare.
 */
#include "record/firstreadstore.h"

#include <gtest/gtest.h>

namespace mmp {
namespace {

ParamBlock Record(std::uint16_t serial)
{
    ParamBlock rec;
    rec.SerialNo = serial;
    return rec;
}

TEST(FirstReadStoreTest, EachMeterKeepsItsOwnFirstRecord)
{
    constexpr std::uint64_t meterA = 0x0000'1122'3344'5566;
    // The two addresses differ in bit 48, so a key cut to 48 bits or fewer would merge both meters
    // into one entry.
    constexpr std::uint64_t meterB = 0x0001'1122'3344'5566; // differs only in a high bit
    FirstReadStore store;
    store.KeepFirstRead(Record(1), meterA);
    store.KeepFirstRead(Record(2), meterB);
    store.KeepFirstRead(Record(3), meterA); // a later read of A changes nothing
    ASSERT_EQ(store.size(), 2u);

    // Serial 99 is in neither entry, so a restore that did nothing would show.
    ParamBlock rec = Record(99);
    const savedata* a = store.FindFirstRead(meterA);
    ASSERT_NE(a, nullptr);
    FirstReadStore::RestoreInto(*a, rec);
    EXPECT_EQ(rec.SerialNo, 1);

    const savedata* b = store.FindFirstRead(meterB);
    ASSERT_NE(b, nullptr);
    FirstReadStore::RestoreInto(*b, rec);
    EXPECT_EQ(rec.SerialNo, 2);
}

TEST(FirstReadStoreTest, UnknownMeterHasNoEntry)
{
    FirstReadStore store;
    // Address 0 gets no special treatment: an empty store returns null for it.
    EXPECT_EQ(store.FindFirstRead(0), nullptr);
    store.KeepFirstRead(Record(1), 42);
    EXPECT_EQ(store.FindFirstRead(43), nullptr);
}

TEST(FirstReadStoreTest, EntryHoldsTheRecordAsDecodedNotAsLaterChanged)
{
    FirstReadStore store;
    ParamBlock rec; // unset dates: three zero bytes
    store.KeepFirstRead(rec, 7);
    rec.ManufactureDate = {26, 11, 13}; // what the window later puts there
    const savedata* entry = store.FindFirstRead(7);
    ASSERT_NE(entry, nullptr);
    FirstReadStore::RestoreInto(*entry, rec);
    EXPECT_EQ(rec.ManufactureDate, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

} // namespace
} // namespace mmp
