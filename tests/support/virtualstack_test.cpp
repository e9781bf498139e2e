#include "protocol/meterprotocol.h"
#include "sim/virtualmeter.h"
#include "tests/support/answeredpin.h"
#include "tests/support/testnames.h"
#include "tests/support/virtualstack.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mmp {
namespace {

using namespace std::chrono_literals;
using test::AnsweredPin;

// A demonstration connects again and again: each link's meter session ends when the link closes,
// and its thread must not be held until the stack goes.
TEST(VirtualStackTest, EndedMeterSessionsAreNotHeld)
{
    VirtualMeter meter;
    VirtualStack stack(meter);
    for (int link = 0; link < 20; ++link) {
        ASSERT_NE(stack.OpenStream(VirtualStack::kDefaultAddress), nullptr); // closed at once
    }
    // The newest session, and the one before if it has not seen its close yet.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stack.heldSessions() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        stack.OpenStream(VirtualStack::kDefaultAddress);
    }
    EXPECT_LE(stack.heldSessions(), 2u);
}

struct PairingRow
{
    std::string name;
    bool questionGiven;
    std::optional<std::string> answer;
    bool nobodyToAsk;
    ConnectFailure failure;
};

class VirtualStackPairingTest : public testing::TestWithParam<PairingRow>
{
};

// A meter that wants a PIN: the open asks once, from the opening thread, and opens only with the
// right one; paired, it asks no more.
TEST_P(VirtualStackPairingTest, OpenAsksForThePinUntilPaired)
{
    const PairingRow& row = GetParam();
    VirtualMeter meter;
    VirtualStack stack(meter);
    AnsweredPin question(row.answer, row.nobodyToAsk);
    if (row.questionGiven) {
        stack.SetPinQuestion(&question);
    }
    stack.setPin("4711");
    const bool opened = stack.OpenStream(VirtualStack::kDefaultAddress) != nullptr;
    EXPECT_EQ(opened, row.failure == ConnectFailure::None);
    EXPECT_EQ(stack.LastOpenFailure(), row.failure);
    EXPECT_EQ(stack.paired(), opened);
    ASSERT_EQ(question.asked().size(), row.questionGiven ? 1u : 0u);
    EXPECT_EQ(stack.pinQuestions(), question.asked().size());
    if (row.questionGiven) {
        EXPECT_EQ(question.asked()[0].name, DeviceName);
        EXPECT_EQ(question.asked()[0].address, VirtualStack::kDefaultAddress);
        EXPECT_EQ(question.asked()[0].thread, std::this_thread::get_id());
    }
    // A second open: paired, it opens without a question; unpaired, it asks again.
    const bool openedAgain = stack.OpenStream(VirtualStack::kDefaultAddress) != nullptr;
    EXPECT_EQ(openedAgain, opened);
    const std::size_t questions = !row.questionGiven ? 0 : opened ? 1 : 2;
    EXPECT_EQ(question.asked().size(), questions);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VirtualStackPairingTest,
    testing::Values(
        PairingRow{"RightPin", true, "4711", false, ConnectFailure::None},
        PairingRow{"WrongPin", true, "0000", false, ConnectFailure::PairingRefused},
        PairingRow{"Cancelled", true, std::nullopt, false, ConnectFailure::PinCancelled},
        PairingRow{"NobodyToAsk", true, std::nullopt, true, ConnectFailure::PinRequired},
        PairingRow{"NoQuestionGiven", false, std::nullopt, false, ConnectFailure::PinRequired}),
    test::RowName());

// The meter must answer the page before it can ask: a meter out of range is not asked.
TEST(VirtualStackTest, MeterOutOfRangeIsNotAskedForItsPin)
{
    VirtualMeter meter;
    VirtualStack stack(meter);
    AnsweredPin question("4711", false);
    stack.SetPinQuestion(&question);
    stack.setPin("4711");
    stack.setMeterInRange(false);
    EXPECT_EQ(stack.OpenStream(VirtualStack::kDefaultAddress), nullptr);
    EXPECT_EQ(stack.LastOpenFailure(), ConnectFailure::NotAnswering);
    EXPECT_TRUE(question.asked().empty());
}

} // namespace
} // namespace mmp
