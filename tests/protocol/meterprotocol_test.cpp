// The meter's bytes are stated here as literals, never taken from the code under test, so that a
// wrong constant fails.
#include "protocol/meterprotocol.h"
#include "tests/support/testnames.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mmp {
namespace {

TEST(MeterProtocolTest, BytesAreTheMetersOwn)
{
    EXPECT_EQ(CmdUploadRecord, 0x11);
    EXPECT_EQ(CmdWriteParameters, 0x12);
    EXPECT_EQ(CmdReadParameters, 0x13);
    EXPECT_EQ(CmdPing, 0x14);
    EXPECT_EQ(CmdDisconnect, 0x19);
    EXPECT_EQ(ACK, 0x06);
    EXPECT_EQ(ESC, 0x1B);
    EXPECT_EQ(kCR, 0x0D);
    EXPECT_EQ(kLF, 0x0A);
    EXPECT_EQ(DeviceName, "Velmor-DLMX20k");
    EXPECT_EQ(kIoBufferSize, 1024u);
    EXPECT_EQ(kRecordFrameLength, 517u);
    EXPECT_EQ(kMaxRecordLength, 1020u);
}

TEST(MeterProtocolTest, ReplyLengths)
{
    // A read answers with echo, 514 characters and CR LF, 1 + 514 + 2 = 517 bytes. Disconnect gets
    // 0, meaning no reply is to be waited for.
    EXPECT_EQ(ReplyLength(0x13), 517u);
    EXPECT_EQ(ReplyLength(0x14), 1u);
    EXPECT_EQ(ReplyLength(0x12), 1u);
    EXPECT_EQ(ReplyLength(0x11), 1u);
    EXPECT_EQ(ReplyLength(0x19), 0u);
}

TEST(MeterProtocolTest, UploadFrameIsCommandRecordCrLf)
{
    std::array<std::uint8_t, 1024> buffer;
    // The 0xAA filling shows that the 0x00 after the line end is written by the builder and was
    // not there before.
    buffer.fill(0xAA);
    // The result counts 1 command byte, 11 record characters and CR LF, 14 in all. The closing
    // zero byte at index 14 is not counted, so 15 bytes are compared.
    ASSERT_EQ(BuildUploadFrame(buffer, ":0A0B0C0D0E"), 14u);
    const std::vector<std::uint8_t> sent(buffer.begin(), buffer.begin() + 15);
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x11, ':', '0', 'A', '0', 'B', '0', 'C', '0', 'D',
                                               '0', 'E', 0x0D, 0x0A, 0x00}));
}

TEST(MeterProtocolTest, UploadFrameOf1020BytesFitsAndOf1021DoesNot)
{
    std::array<std::uint8_t, 1024> buffer{};
    // The longest record fills the buffer exactly: 1 + 1020 + 2 = 1023 bytes and the closing zero
    // at index 1023.
    const std::string longest(1020, '0');
    EXPECT_EQ(BuildUploadFrame(buffer, longest), 1023u);
    EXPECT_EQ(buffer[1023], 0x00);
    buffer.fill(0xAA);
    EXPECT_EQ(BuildUploadFrame(buffer, longest + "0"), 0u);
    EXPECT_EQ(buffer[0], 0xAA); // nothing written
}

TEST(MeterProtocolTest, RecordFrameCarriesTheTextBetweenCommandAndCrLf)
{
    std::array<std::uint8_t, 517> frame{};
    FrameRecordText(frame, 0x12);
    RecordText(frame.data())[0] = 'F';
    EXPECT_EQ(frame[0], 0x12);
    EXPECT_EQ(frame[1], 'F');
    EXPECT_EQ(frame[515], 0x0D);
    EXPECT_EQ(frame[516], 0x0A);
    EXPECT_TRUE(EndsWithLineEnd(frame.data(), frame.size()));
    // Cut to 516 bytes, the frame ends in 0x00 0x0D, so the CR alone must not pass for a line end.
    EXPECT_FALSE(EndsWithLineEnd(frame.data(), 516));
}

struct RequestCase
{
    const char* name;
    std::vector<std::uint8_t> input;
    std::size_t limit;
    std::size_t length;
};

class RequestFrameLengthTest : public testing::TestWithParam<RequestCase>
{
};

// A length of 0 means that the frame is not complete yet and more bytes are needed.
TEST_P(RequestFrameLengthTest, MeasuresTheFrameAtTheStart)
{
    const RequestCase& row = GetParam();
    EXPECT_EQ(RequestFrameLength(row.input.data(), row.input.size(), row.limit), row.length);
}

std::vector<std::uint8_t> WriteFrameOf(std::size_t size)
{
    // The frame has no CR LF: a write is measured by its count alone, so 520 bytes give 517 and
    // 516 give 0.
    std::vector<std::uint8_t> frame(size, '0');
    frame[0] = 0x12;
    return frame;
}

// An upload runs to its LF, here 5 bytes, and the ping behind it is left for the next call.
// Without an LF it stays at 0 until the input reaches the limit, and then the 4 bytes count as one
// frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, RequestFrameLengthTest,
    testing::Values(RequestCase{"Nothing", {}, 4096, 0},
                    RequestCase{"PingAlone", {0x14, 0x14}, 4096, 1},
                    RequestCase{"StrayByte", {0x77}, 4096, 1},
                    RequestCase{"WriteIncomplete", WriteFrameOf(516), 4096, 0},
                    RequestCase{"WriteComplete", WriteFrameOf(520), 4096, 517},
                    RequestCase{"UploadToItsLf", {0x11, ':', '0', 0x0D, 0x0A, 0x14}, 4096, 5},
                    RequestCase{"UploadWithoutLfYet", {0x11, ':', '0', 0x0D}, 4096, 0},
                    RequestCase{"UploadWithoutLfAtLimit", {0x11, ':', '0', '0'}, 4, 4}),
    test::RowName());

} // namespace
} // namespace mmp
