// The socket streams' sends against a real peer (a Unix socket pair, on Windows a loopback TCP
// connection): a peer that stops reading fails the send once it has found no room for the
// send bound, and a peer that reads again within the bound gets every byte.

#include "stream/streampair.h"
#include "tests/support/testnames.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far more than the buffers of both ends hold while the peer does not read.
constexpr std::size_t kEnough = 256u << 20;

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

struct SilentPeerCase
{
    const char* name;
    std::chrono::milliseconds bound; // 0: the stream's default
    std::chrono::milliseconds expected;

    friend void PrintTo(const SilentPeerCase& row, std::ostream* out) { *out << row.name; }
};

class SilentPeerTest : public testing::TestWithParam<SilentPeerCase>
{
};

// The sends fill both ends' buffers; the one that finds no room more fails after the bound,
// counted from its start (its own bytes that still went out only move the bound later).
TEST_P(SilentPeerTest, SendFailsAfterTheBoundWithoutRoom)
{
    const SilentPeerCase& row = GetParam();
    StreamPair pair = row.bound == 0ms ? MakeStreamPair() : MakeStreamPair(row.bound);
    ASSERT_TRUE(pair.first && pair.second);
    const std::vector<std::uint8_t> chunk = Pattern(64 * 1024);
    struct Outcome
    {
        bool failed = false;
        Clock::duration lastSend{};
    };
    std::promise<Outcome> done;
    std::future<Outcome> outcome = done.get_future();
    std::thread sender([&] {
        Outcome result;
        for (std::size_t total = 0; total < kEnough && !result.failed; total += chunk.size()) {
            const auto start = Clock::now();
            result.failed = !pair.first->Send(chunk.data(), chunk.size());
            result.lastSend = Clock::now() - start;
        }
        done.set_value(result);
    });
    const bool returned = outcome.wait_for(row.expected + 5s) == std::future_status::ready;
    if (!returned) {
        pair.second->Close(); // the send that still waits fails now
    }
    sender.join();
    ASSERT_TRUE(returned) << "the send still waited for room after " << (row.expected + 5s).count()
                          << " ms";
    const Outcome result = outcome.get();
    ASSERT_TRUE(result.failed) << "the peer took " << kEnough << " bytes without reading";
    EXPECT_GE(result.lastSend, row.expected);
    EXPECT_LT(result.lastSend, row.expected + 3s);
}

INSTANTIATE_TEST_SUITE_P(Streams, SilentPeerTest,
                         testing::Values(SilentPeerCase{"DefaultBoundIsFifteenSeconds", 0ms, 15s},
                                         SilentPeerCase{"ShorterBound", 300ms, 300ms}),
                         RowName());

// A pause shorter than the bound costs nothing: the send waits for room and goes on, and the
// bytes arrive whole and in order.
TEST(SocketStreamTest, PeerThatReadsAgainWithinTheBoundGetsEveryByte)
{
    StreamPair pair = MakeStreamPair(2s);
    ASSERT_TRUE(pair.first && pair.second);
    const std::vector<std::uint8_t> sent = Pattern(16u << 20);
    std::future<bool> sending =
        std::async(std::launch::async, [&] { return pair.first->Send(sent.data(), sent.size()); });
    std::this_thread::sleep_for(500ms);
    std::vector<std::uint8_t> received;
    received.reserve(sent.size());
    std::vector<std::uint8_t> part(256 * 1024);
    while (received.size() < sent.size() &&
           pair.second->WaitReadable(5s) == LinkStream::Wait::Readable) {
        const std::ptrdiff_t count = pair.second->Receive(part.data(), part.size());
        if (count == LinkStream::kAgain) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        received.insert(received.end(), part.begin(), part.begin() + count);
    }
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes arrived out of order or changed";
}

} // namespace
} // namespace mmp::test
