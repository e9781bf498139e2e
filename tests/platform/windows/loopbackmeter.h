#pragma once
// A fake PC whose RFCOMM connects reach a virtual meter on a loopback port, and the Windows
// stack on that PC. A base of the fixtures that talk to the meter through the stack: listed
// first, it outlives the worker a fixture builds on the stack.

#include "platform/windows/windowsstack.h"
#include "sim/tcplistener.h"
#include "sim/virtualmeter.h"
#include "tests/platform/windows/fakewindows.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <thread>

namespace mmp::test {

// The meter's address on the fake PC.
inline constexpr std::uint64_t kMeter = 0x001A7DDA7113;

class LoopbackMeter
{
protected:
    LoopbackMeter()
    {
        EXPECT_TRUE(m_listener.Listen(0));
        m_server = std::thread([this] { m_listener.Serve(m_meter, m_stop); });
        m_pc.meterAddress = kMeter;
        m_pc.meterPort = m_listener.port();
    }
    ~LoopbackMeter()
    {
        m_stop = true;
        m_server.join();
    }
    LoopbackMeter(const LoopbackMeter&) = delete;
    LoopbackMeter& operator=(const LoopbackMeter&) = delete;

    VirtualMeter m_meter;
    TcpListener m_listener; // holds a start of Windows Sockets for the test's whole life
    std::atomic<bool> m_stop{false};
    std::thread m_server;
    FakeWindows m_pc;
    WindowsStack m_stack{m_pc.Functions()};
};

} // namespace mmp::test
