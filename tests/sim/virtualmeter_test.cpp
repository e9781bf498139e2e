/*
 * Runs the virtual meter against real sockets, first as an object served by a thread and then as a
 * separate program. In the first group MeterConnection joins the test to VirtualMeter::Serve
 * through a socket pair: the test sends raw frames, compares the reply bytes and then looks at
 * what the meter has stored and logged. Scripted faults are set before the connection starts, so
 * the first matching frame meets them. The second group starts the executable with a descriptor or
 * a socket path and checks its replies, exit status and log file.
 */
#include "link/bt.h"
#include "sim/virtualmeter.h"
#include "stream/posixstream.h"
#include "tests/support/testnames.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The tool's side of a socket pair whose other end a VirtualMeter serves.
class MeterConnection
{
public:
    explicit MeterConnection(VirtualMeter& meter)
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_client = std::make_unique<PosixStream>(ends[0]);
        // The thread starts in the constructor's body, when all members are initialised, because
        // it uses m_stop and m_end at once. It writes m_end as its last step, so m_end may be read
        // only after a join.
        m_server = std::thread([&meter, this, fd = ends[1]] {
            PosixStream stream(fd);
            m_end = meter.Serve(stream, m_stop);
        });
    }
    ~MeterConnection()
    {
        // The client's end is still open here, so it is the flag that makes Serve return. Without
        // it the join could wait for ever.
        m_stop = true;
        m_server.join();
    }

    void Send(const Bytes& bytes) { ASSERT_TRUE(m_client->Send(bytes.data(), bytes.size())); }
    // Whatever arrives until `count` bytes are in or `quiet` passes without more.
    Bytes Receive(std::size_t count, std::chrono::milliseconds quiet = 2000ms)
    {
        Bytes bytes(count);
        std::size_t total = 0;
        // The quiet time starts anew with each piece that arrives, so a reply in several parts is
        // collected as long as no gap is longer.
        while (total < count && m_client->WaitReadable(quiet) == LinkStream::Wait::Readable) {
            const auto got = m_client->Receive(bytes.data() + total, count - total);
            if (got <= 0) {
                // Set only when the peer has closed; a timeout or another error leaves it false.
                // It is known only after a Receive that got as far as the closing.
                m_closed = got == LinkStream::kClosed;
                break;
            }
            total += static_cast<std::size_t>(got);
        }
        bytes.resize(total);
        return bytes;
    }
    bool closed() const { return m_closed; }
    VirtualMeter::ServeEnd CloseAndWait()
    {
        m_client->Close();
        m_server.join();
        // The destructor joins m_server again, and joining a thread that was already joined
        // throws. An empty thread gives it something to join.
        m_server = std::thread([] {});
        return m_end;
    }

private:
    std::unique_ptr<PosixStream> m_client;
    std::atomic<bool> m_stop{false};
    std::thread m_server;
    VirtualMeter::ServeEnd m_end = VirtualMeter::ServeEnd::Stopped;
    bool m_closed = false;
};

Bytes WriteFrame(ParamBlock rec)
{
    Bytes frame(517);
    frame[0] = CmdWriteParameters;
    // The text starts behind the command byte and takes the indexes 1 to 514. The encoder sets the
    // checksum in the copy, so the frame is valid for any record.
    EncodeParamBlock(rec, reinterpret_cast<char*>(frame.data() + 1));
    frame[515] = 0x0D;
    frame[516] = 0x0A;
    return frame;
}

Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(VirtualMeterTest, ReadReplyIsEchoRecordTextAndLineEnd)
{
    VirtualMeter meter;
    MeterConnection link(meter);
    link.Send({CmdReadParameters});
    // More bytes are asked for than the reply has, so surplus ones would be seen. The short quiet
    // time keeps the wait for them brief.
    const Bytes reply = link.Receive(600, 300ms);
    ASSERT_EQ(reply.size(), 517u);
    EXPECT_EQ(reply[0], 0x13);
    EXPECT_EQ(reply[515], 0x0D);
    EXPECT_EQ(reply[516], 0x0A);
    ParamBlock decoded;
    const ParamDecodeResult result =
        DecodeParamBlock(reinterpret_cast<const char*>(reply.data() + 1), decoded);
    EXPECT_TRUE(result.hexDigits);
    EXPECT_TRUE(result.checksumValid);
    const ParamBlock expected = VirtualMeter::DefaultRecord();
    EXPECT_EQ(std::memcmp(&decoded, &expected, kParamBlockSize), 0);
}

TEST(VirtualMeterTest, ReadSendsTheChecksumTheMeterHoldsEvenWhenWrong)
{
    VirtualMeter meter;
    ParamBlock blank; // all zero but a wrong checksum, as a meter fresh from the factory may be
    blank.BlockChecksum = 0x5A;
    meter.setRecord(blank);
    MeterConnection link(meter);
    link.Send({CmdReadParameters});
    const Bytes reply = link.Receive(517);
    ASSERT_EQ(reply.size(), 517u);
    // Frame index 511 is character 510 of the text: the last range entry "00" followed by the
    // checksum "5A". Bytes that are all zero would need "00", so the meter must not have computed
    // it anew.
    EXPECT_EQ(std::string(reply.begin() + 511, reply.begin() + 515), "005A");
}

TEST(VirtualMeterTest, WriteStoresAValidRecordAndRefusesABrokenOneWithEsc)
{
    VirtualMeter meter;
    MeterConnection link(meter);
    ParamBlock rec;
    rec.SerialNo = 777;
    Bytes frame = WriteFrame(rec);
    link.Send(frame);
    EXPECT_EQ(link.Receive(1), Bytes{ACK});
    EXPECT_EQ(meter.record().SerialNo, 777);

    // Index 1 is the first character of the record text.
    frame[1] = 'G'; // not a hexadecimal digit
    link.Send(frame);
    EXPECT_EQ(link.Receive(1), Bytes{ESC});
    // The serial number 777 is 0x0309, so '0' restores the first digit and leaves the checksum as
    // the only error.
    frame[1] = '0';
    // The checksum is F4, as 0x03 + 0x09 + 0xF4 = 0x100. Flipping the lowest bit of '4' gives '5',
    // still a valid digit.
    frame[514] ^= 1; // checksum off by one
    link.Send(frame);
    EXPECT_EQ(link.Receive(1), Bytes{ESC});
    EXPECT_EQ(meter.record().SerialNo, 777);
}

TEST(VirtualMeterTest, UploadKeepsAcknowledgedRecordsAndLogsEveryFrame)
{
    VirtualMeter meter;
    MeterConnection link(meter);
    Bytes frames = Text("\x11:0A0B\r\n\x11:10\r\n\x14\x19");
    link.Send(frames); // all in one piece: the meter must cut the frames apart
    // Four frames bring three replies, as the disconnect is not answered.
    EXPECT_EQ(link.Receive(3), (Bytes{ACK, ACK, CmdPing}));
    // Nothing tells the client that the disconnect has arrived, so the test waits for the fourth
    // frame before it reads the lists.
    ASSERT_TRUE(meter.WaitForFrames(4, 2000ms));
    EXPECT_EQ(meter.uploadedRecords(), (std::vector<std::string>{":0A0B", ":10"}));
    EXPECT_EQ(meter.commands(), (Bytes{0x11, 0x11, 0x14, 0x19}));
    EXPECT_EQ(meter.frames()[0].bytes, Text("\x11:0A0B\r\n"));
    // The client's closing ends Serve, not the stop flag, and the result must tell the two apart.
    EXPECT_EQ(link.CloseAndWait(), VirtualMeter::ServeEnd::PeerClosed);
}

// The frames and the replies as the meter's literal bytes, not the header's constants.
struct LiteralCase
{
    const char* name;
    Bytes request;
    Bytes reply;

    // GoogleTest finds this function by argument-dependent lookup and prints the name in place of
    // the bytes of a whole frame.
    friend void PrintTo(const LiteralCase& row, std::ostream* out) { *out << row.name; }
};

class VirtualMeterLiteralTest : public testing::TestWithParam<LiteralCase>
{
};

TEST_P(VirtualMeterLiteralTest, AnswersTheMetersBytesWithTheMetersBytes)
{
    const LiteralCase& row = GetParam();
    VirtualMeter meter;
    MeterConnection link(meter);
    link.Send(row.request);
    // One byte more than expected is asked for, so a surplus byte fails the comparison. For an
    // empty reply the 300 ms pass and nothing may have come.
    EXPECT_EQ(link.Receive(row.reply.size() + 1, 300ms), row.reply);
    ASSERT_TRUE(meter.WaitForFrames(1, 2000ms));
    EXPECT_EQ(meter.frames().at(0).bytes, row.request); // taken as one frame
    link.Send({0x14});                                  // still serving
    EXPECT_EQ(link.Receive(1), Bytes{0x14});
}

Bytes Frame(std::initializer_list<Bytes> parts)
{
    Bytes frame;
    for (const Bytes& part : parts) {
        frame.insert(frame.end(), part.begin(), part.end());
    }
    return frame;
}

// The encoder works on a copy and puts in the checksum, so HexOf({}) is the valid text of a record
// that is all zero.
Bytes HexOf(ParamBlock rec)
{
    std::string text(kParamTextLength, '0');
    EncodeParamBlock(rec, text.data());
    return Text(text);
}

// Puts another valid digit in the last place, so that the text still decodes and only the checksum
// is wrong: "00" at the end becomes "01".
Bytes BadChecksum(Bytes text)
{
    text.back() = text.back() == '0' ? '1' : '0';
    return text;
}

// The broken frames have their full extent, so the meter must take them whole and refuse them with
// ESC. A swapped line end keeps the write at 517 bytes, and an upload ends at its LF even when no
// CR stands before it.
INSTANTIATE_TEST_SUITE_P(
    Frames, VirtualMeterLiteralTest,
    testing::Values(
        LiteralCase{"Ping", {0x14}, {0x14}},
        LiteralCase{
            "Read", {0x13}, Frame({{0x13}, HexOf(VirtualMeter::DefaultRecord()), {0x0D, 0x0A}})},
        LiteralCase{"WriteAcknowledged", Frame({{0x12}, HexOf({}), {0x0D, 0x0A}}), {0x06}},
        LiteralCase{
            "WriteBadChecksum", Frame({{0x12}, BadChecksum(HexOf({})), {0x0D, 0x0A}}), {0x1B}},
        LiteralCase{"WriteLineEndSwapped", Frame({{0x12}, HexOf({}), {0x0A, 0x0D}}), {0x1B}},
        LiteralCase{"UploadAcknowledged", {0x11, ':', '0', '0', 0x0D, 0x0A}, {0x06}},
        LiteralCase{"UploadLfWithoutCr", {0x11, ':', '0', '0', 0x0A}, {0x1B}},
        LiteralCase{"DisconnectUnanswered", {0x19}, {}}),
    test::RowName());

struct FaultCase
{
    const char* name;
    std::uint8_t command;
    MeterFault fault;
    Bytes expected; // the first bytes received
    // Kept apart from expected, which holds only the beginning of a long reply.
    std::size_t expectedLength;
    // Whether the meter ends the connection in place of a reply.
    bool closes = false;

    friend void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }
};

class MeterFaultTest : public testing::TestWithParam<FaultCase>
{
};

TEST_P(MeterFaultTest, FaultShapesTheReplyOnce)
{
    const FaultCase& row = GetParam();
    VirtualMeter meter;
    // The fault is scripted before the connection starts the serving thread, so it is in place
    // when the request arrives.
    meter.Script(row.command, row.fault);
    MeterConnection link(meter);
    Bytes request{row.command};
    // Write and upload need a complete, valid frame. Only then does an unusual reply come from the
    // fault and not from a refused request.
    if (row.command == CmdWriteParameters) {
        request = WriteFrame(ParamBlock{});
    } else if (row.command == CmdUploadRecord) {
        request = Text("\x11:00\r\n");
    }
    link.Send(request);
    // The 8 extra bytes make surplus visible. The quiet time of 400 ms is longer than the scripted
    // pauses of 50 and 100 ms, so a split or delayed reply is still received in full.
    const Bytes reply = link.Receive(row.expectedLength + 8, 400ms);
    EXPECT_EQ(reply.size(), row.expectedLength);
    // Stops the test before the iterators below could run past the end of a short reply.
    ASSERT_GE(reply.size(), row.expected.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + row.expected.size()), row.expected);
    EXPECT_EQ(link.closed(), row.closes);
    if (!row.closes) { // the fault was used up: the next frame gets the proper reply
        link.Send({CmdPing});
        EXPECT_EQ(link.Receive(1), Bytes{CmdPing});
    }
}

// Positions count from the echo byte: the default serial number 4660 is sent as "1234", so
// Garble(5, 'G') hits the character after it. Split changes only the timing and still gives 517
// bytes, while Partial stops at 100 with the connection open. Surplus adds two bytes to the one of
// the ping.
INSTANTIATE_TEST_SUITE_P(
    Faults, MeterFaultTest,
    testing::Values(
        FaultCase{"WriteEsc", CmdWriteParameters, MeterFault::Esc(), {ESC}, 1},
        FaultCase{"UploadRefused", CmdUploadRecord, MeterFault::Refuse(0x15), {0x15}, 1},
        FaultCase{"PingWrongEcho", CmdPing, MeterFault::WrongEcho(0x41), {0x41}, 1},
        FaultCase{"ReadGarbled",
                  CmdReadParameters,
                  MeterFault::Garble(5, 'G'),
                  {0x13, '1', '2', '3', '4', 'G'},
                  517},
        FaultCase{"PingSilent", CmdPing, MeterFault::Silent(), {}, 0},
        FaultCase{"ReadPartial", CmdReadParameters, MeterFault::Partial(100), {0x13}, 100},
        FaultCase{"ReadSplit", CmdReadParameters, MeterFault::Split(4, 50ms), {0x13}, 517},
        FaultCase{"PingSurplus", CmdPing, MeterFault::Surplus(0xAA, 2), {0x14, 0xAA, 0xAA}, 3},
        FaultCase{"PingDelayed", CmdPing, MeterFault::Delay(100ms), {0x14}, 1},
        FaultCase{"UploadCloses", CmdUploadRecord, MeterFault::Close(), {}, 0, true}),
    test::RowName());

TEST(VirtualMeterTest, RefusedWriteLeavesTheRecordAsItWas)
{
    VirtualMeter meter;
    // The third argument makes the fault hold for two writes.
    meter.Script(CmdWriteParameters, MeterFault::Esc(), 2);
    MeterConnection link(meter);
    ParamBlock rec;
    rec.SerialNo = 9;
    for (const std::uint8_t expected : {ESC, ESC, ACK}) {
        link.Send(WriteFrame(rec));
        EXPECT_EQ(link.Receive(1), Bytes{expected});
        // The frame is valid all three times, but a write answered with ESC must not be stored.
        // The default serial number 4660 stays until the ACK.
        EXPECT_EQ(meter.record().SerialNo, expected == ACK ? 9 : 4660);
    }
}

TEST(VirtualMeterTest, LoadsARecordTextAndRefusesAnythingElse)
{
    VirtualMeter meter;
    ParamBlock rec;
    rec.SerialNo = 4242;
    std::string text(kParamTextLength, '0');
    EncodeParamBlock(rec, text.data());
    // White space around the text is ignored, so a file that ends in a line break can be loaded.
    EXPECT_TRUE(meter.LoadRecordText(" " + text + "\r\n"));
    EXPECT_EQ(meter.record().SerialNo, 4242);
    // One character short of 514.
    EXPECT_FALSE(meter.LoadRecordText(text.substr(1)));
    text[3] = 'x';
    EXPECT_FALSE(meter.LoadRecordText(text));
    // Neither refused text may have changed the record loaded before.
    EXPECT_EQ(meter.record().SerialNo, 4242);
}

// The executable, as the fake BlueZ and the window's demonstration start it.
class VirtualMeterProgramTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/mmp-meter-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Starts the program with the given arguments and returns its process id, which the caller
    // must wait for. keepFd stays open in the child under the same number, and stdoutFd becomes
    // its standard output.
    pid_t Spawn(std::vector<std::string> args, int keepFd = -1, int stdoutFd = -1)
    {
        // The program's own path goes in first, as argv[0]. The pointers below refer to these
        // strings, so args must not change once they are taken.
        args.insert(args.begin(), MMP_VIRTUAL_METER);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        // posix_spawn finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (keepFd >= 0) { // dup2 onto itself clears close-on-exec
            posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
        }
        if (stdoutFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        }
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, MMP_VIRTUAL_METER, &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int ExitStatus(pid_t pid)
    {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // A program ended by a signal gives -1, which cannot be mistaken for an exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends one request and reads its whole reply before returning, so requests reach the program
    // one at a time and the log order is fixed. The content of the reply is not compared.
    static void Exchange(PosixStream& stream, const Bytes& request, std::size_t replyLength)
    {
        ASSERT_TRUE(stream.Send(request.data(), request.size()));
        Bytes reply(replyLength);
        std::size_t total = 0;
        while (total < replyLength) {
            ASSERT_EQ(stream.WaitReadable(5s), LinkStream::Wait::Readable);
            const auto got = stream.Receive(reply.data() + total, replyLength - total);
            ASSERT_GT(got, 0);
            total += static_cast<std::size_t>(got);
        }
    }
    std::string ReadLog() const
    {
        std::ifstream file(m_dir / "meter.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path m_dir;
};

TEST_F(VirtualMeterProgramTest, ServesAnInheritedDescriptorUntilThePeerClosesAndLogsFrames)
{
    ParamBlock rec;
    rec.SerialNo = 0x0102;
    std::string text(kParamTextLength, '0');
    EncodeParamBlock(rec, text.data());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program starts.
    std::ofstream(m_dir / "record.hex") << text << "\n";

    int ends[2];
    // Both ends are close-on-exec. If the child also inherited ends[0], it would hold its own peer
    // open and never see it close.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t pid =
        Spawn({"--fd", std::to_string(ends[1]), "--record", (m_dir / "record.hex").string(),
               "--log", (m_dir / "meter.log").string()},
              ends[1]);
    ::close(ends[1]);
    {
        // The block ends the stream's life before the program is waited for: it runs until its
        // peer closes, so waiting with the stream open would not end.
        PosixStream stream(ends[0]);
        Exchange(stream, {CmdPing}, 1);
        Exchange(stream, {CmdReadParameters}, 517);
        Exchange(stream, Text("\x11:00\r\n"), 1);
        const std::uint8_t disconnect = CmdDisconnect;
        ASSERT_TRUE(stream.Send(&disconnect, 1));
    }
    EXPECT_EQ(ExitStatus(pid), 0);
    // Each line holds the command in hexadecimal and the length of the frame received. The upload
    // 0x11 ':' '0' '0' CR LF has 6 bytes. The log is read after the exit, when it is complete.
    EXPECT_EQ(ReadLog(), "14 1\n13 1\n11 6\n19 1\n");
}

TEST_F(VirtualMeterProgramTest, ServesASocketOneConnectionAfterAnotherUntilTerminated)
{
    const std::string path = m_dir / "meter.sock";
    int out[2];
    // The pipe's ends are close-on-exec, and the child gets the write end only as its standard
    // output. The test closes its own copy after the start, so fgets sees the end of the pipe if
    // the program dies early.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid =
        Spawn({"--socket", path, "--log", (m_dir / "meter.log").string()}, -1, out[1]);
    ::close(out[1]);
    char line[256] = {};
    std::FILE* output = ::fdopen(out[0], "r");
    // The line tells that the socket is ready. Connecting before it has arrived could fail.
    ASSERT_NE(std::fgets(line, sizeof line, output), nullptr);
    EXPECT_EQ(std::string(line), "mmp-virtual-meter: listening on " + path + "\n");

    for (int round = 0; round < 2; ++round) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the terminating zero.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The stream ends with each round, so the program sees the connection close and can take
        // the next one.
        PosixStream stream(fd);
        Exchange(stream, {CmdPing}, 1);
    }
    ::kill(pid, SIGTERM);
    // Status 0 shows that the program handles SIGTERM and leaves in its regular way; killed by the
    // signal it would give -1 here.
    EXPECT_EQ(ExitStatus(pid), 0);
    std::fclose(output);
    EXPECT_EQ(ReadLog(), "14 1\n14 1\n");
    // The program must remove its socket file on the way out. TearDown has not run yet, so the
    // file cannot have vanished with the directory.
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace mmp
