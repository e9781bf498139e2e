// A start of Windows Sockets ends exactly once, when the last holder of its session lets go, and
// a start that failed is never ended. Counted through stand-ins for WSAStartup and WSACleanup
// that pass on to the real ones.

#include "stream/winsocksession.h"

#include <gtest/gtest.h>

namespace mmp {
namespace {

int g_starts = 0;
int g_cleanups = 0;
int g_startError = 0;

int WSAAPI CountedStartup(WORD version, LPWSADATA data)
{
    if (g_startError != 0) {
        return g_startError;
    }
    ++g_starts;
    return ::WSAStartup(version, data);
}

int WSAAPI CountedCleanup()
{
    ++g_cleanups;
    return ::WSACleanup();
}

class WinsockSessionTest : public testing::Test
{
protected:
    void SetUp() override { g_starts = g_cleanups = g_startError = 0; }
};

TEST_F(WinsockSessionTest, TheLastCopyEndsTheStart)
{
    WinsockSession first = WinsockSession::Start(&CountedStartup, &CountedCleanup);
    ASSERT_TRUE(first.started());
    EXPECT_EQ(first.error(), 0);
    {
        const WinsockSession copy = first;
        first.Release();
        first.Release();
        EXPECT_EQ(g_cleanups, 0);
    }
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_cleanups, 1);
}

TEST_F(WinsockSessionTest, AFailedStartIsNeverEnded)
{
    g_startError = WSASYSNOTREADY;
    {
        const WinsockSession session = WinsockSession::Start(&CountedStartup, &CountedCleanup);
        EXPECT_FALSE(session.started());
        EXPECT_EQ(session.error(), WSASYSNOTREADY);
    }
    EXPECT_EQ(g_cleanups, 0);
}

TEST_F(WinsockSessionTest, TheProcessSessionIsOneStartThatStays)
{
    WinsockSession first = WinsockSession::Process();
    ASSERT_TRUE(first.started());
    first.Release();
    // The start still holds: a socket can be made without a session of its own.
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(socket, INVALID_SOCKET);
    ::closesocket(socket);
}

} // namespace
} // namespace mmp
