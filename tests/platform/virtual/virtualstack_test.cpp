#include "platform/virtual/virtualstack.h"
#include "sim/virtualmeter.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace mmp {
namespace {

using namespace std::chrono_literals;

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

} // namespace
} // namespace mmp
