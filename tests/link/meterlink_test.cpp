// The framed exchange on its own: the meter's bytes, written out here as literals, against what
// the exchange makes of them (its result, its fault, what lands in IoBuffer, the lamp), over a
// real stream pair whose far end the test plays.

#include "link/meterlink.h"
#include "stream/streampair.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Opens the near end of one stream pair; the test holds the far end.
class PairStack : public BluetoothStack
{
public:
    explicit PairStack(std::unique_ptr<LinkStream> near) : m_near(std::move(near)) {}
    void BindBluetoothFunctions() override {}
    void UnbindBluetoothFunctions() override {}
    bool BluetoothBound() const override { return true; }
    DeviceSearch FindDevice(std::string_view /*deviceName*/) override { return {}; }
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress /*address*/) override
    {
        return std::move(m_near);
    }

private:
    std::unique_ptr<LinkStream> m_near;
};

class RecordingEvents : public MeterLinkEvents
{
public:
    Names names;
    LinkFault fault = LinkFault::None;

    void LampIdle() override { names.push_back("LampIdle"); }
    void LampBusy() override { names.push_back("LampBusy"); }
    void LampOff() override { names.push_back("LampOff"); }
    void ExchangeFailed(LinkFault failed) override
    {
        fault = failed;
        names.push_back("ExchangeFailed");
    }
};

enum class MeterCloses
{
    Never,
    AfterItsBytes,
    BeforeTheRequest,
};

struct ExchangeCase
{
    const char* name;
    Bytes request;
    std::size_t size;         // the reply's length that the exchange waits for
    std::vector<Bytes> reply; // the meter's bytes, part by part
    MeterCloses closes;
    bool done;
    LinkFault fault;
    Bytes landed; // the start of IoBuffer afterwards
    Names events; // after the LampIdle of the open link
};

class ExchangeFrameTest : public testing::TestWithParam<ExchangeCase>
{
};

// Time-outs long beside the gaps between the meter's parts, short enough for a silent meter.
TEST_P(ExchangeFrameTest, MeterBytesGiveTheOutcome)
{
    const ExchangeCase& row = GetParam();
    StreamPair pair = MakeStreamPair();
    ASSERT_TRUE(pair.first && pair.second);
    PairStack stack(std::move(pair.first));
    RecordingEvents events;
    MeterLink link(stack, events, 1s, 1s);
    ASSERT_TRUE(link.OpenLink(BluetoothAddress{0x001A7DDA7113}));
    ASSERT_EQ(events.names, Names{"LampIdle"});
    events.names.clear();

    LinkStream& meter = *pair.second;
    Bytes received;
    // The meter answers once the whole request is in, as the real one does.
    std::thread meterSide([&] {
        if (row.closes == MeterCloses::BeforeTheRequest) {
            meter.Close();
            return;
        }
        std::uint8_t chunk[64];
        while (received.size() < row.request.size() &&
               meter.WaitReadable(5s) == LinkStream::Wait::Readable) {
            const auto count = meter.Receive(chunk, row.request.size() - received.size());
            if (count <= 0) {
                return;
            }
            received.insert(received.end(), chunk, chunk + count);
        }
        for (const Bytes& part : row.reply) {
            std::this_thread::sleep_for(50ms);
            meter.Send(part.data(), part.size());
        }
        if (row.closes == MeterCloses::AfterItsBytes) {
            meter.Close();
        }
    });
    if (row.closes == MeterCloses::BeforeTheRequest) {
        meterSide.join(); // closed before anything is sent
    }
    std::copy(row.request.begin(), row.request.end(), link.IoBuffer().begin());
    const bool done = link.ExchangeFrame(row.request.size(), row.size);
    if (meterSide.joinable()) {
        meterSide.join();
    }

    EXPECT_EQ(done, row.done);
    EXPECT_EQ(events.fault, row.fault);
    EXPECT_EQ(events.names, row.events);
    EXPECT_EQ(Bytes(link.IoBuffer().begin(), link.IoBuffer().begin() + row.landed.size()),
              row.landed);
    if (row.closes != MeterCloses::BeforeTheRequest) {
        EXPECT_EQ(received, row.request);
    }
    link.CloseLink();
}

const Names kQuiet{};
const Names kLampBusyThenIdle{"LampBusy", "LampIdle"};

const ExchangeCase kExchanges[] = {
    {"OneByteEachWayLeavesTheLamp",
     {0x13},
     1,
     {{0x13}},
     MeterCloses::Never,
     true,
     LinkFault::None,
     {0x13},
     kQuiet},
    // The meter stays silent: a wait would have failed the exchange.
    {"NothingAwaitedForAnEmptyReply",
     {0x19},
     0,
     {},
     MeterCloses::Never,
     true,
     LinkFault::None,
     {0x19},
     kQuiet},
    {"ThreeBytesInAllMoveTheLamp",
     {0x21, 0x0D},
     1,
     {{0x06}},
     MeterCloses::Never,
     true,
     LinkFault::None,
     {0x06},
     kLampBusyThenIdle},
    {"ReplyInPartsLandsInOrder",
     {0x12},
     5,
     {{0x12, 0x30}, {0x41}, {0x42, 0x0D}},
     MeterCloses::Never,
     true,
     LinkFault::None,
     {0x12, 0x30, 0x41, 0x42, 0x0D},
     kLampBusyThenIdle},
    {"SilentMeter",
     {0x13},
     1,
     {},
     MeterCloses::Never,
     false,
     LinkFault::NoReply,
     {0x13},
     {"ExchangeFailed"}},
    {"ReplyStopsShort",
     {0x12},
     4,
     {{0x12, 0x30}},
     MeterCloses::Never,
     false,
     LinkFault::NoReply,
     {0x12, 0x30},
     {"LampBusy", "ExchangeFailed", "LampIdle"}},
    // Both end at once: a wait for the rest would have ended in NoReply.
    {"MeterClosesInsteadOfReplying",
     {0x13},
     1,
     {},
     MeterCloses::AfterItsBytes,
     false,
     LinkFault::Closed,
     {0x13},
     {"ExchangeFailed"}},
    {"MeterClosesInTheMiddleOfTheReply",
     {0x12},
     4,
     {{0x12}},
     MeterCloses::AfterItsBytes,
     false,
     LinkFault::Closed,
     {0x12},
     {"LampBusy", "ExchangeFailed", "LampIdle"}},
#if !defined(_WIN32)
    // A closed socket pair refuses the send at once; a closed TCP peer may take it first.
    {"RequestOnALinkTheMeterClosed",
     {0x12},
     517,
     {},
     MeterCloses::BeforeTheRequest,
     false,
     LinkFault::SendFailed,
     {0x12},
     {"LampBusy", "ExchangeFailed", "LampIdle"}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeFrameTest, testing::ValuesIn(kExchanges), RowName());

} // namespace
} // namespace mmp::test
