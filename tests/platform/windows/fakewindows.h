#pragma once
// A PC as the Windows stack sees it through its table of Win32 calls: bthprops.cpl with its
// radios and the devices each radio reports, and Windows Sockets whose RFCOMM socket is a real
// TCP socket, connected to 127.0.0.1:meterPort when the stack connects to the meter's address.
// Everything else a socket does (send, select, recv, closesocket, the starts) is the real call,
// counted. The fake functions are plain function pointers: they reach the one FakeWindows alive
// through a global, so only one may live at a time.

#include "platform/windows/win32functions.h"

#include <bluetoothapis.h>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>
#include <winsock2.h>

namespace mmp::test {

// A device near a radio, or one Windows remembers. Unknown and switched on by default: an
// inquiry sees it.
struct FakeDevice
{
    std::wstring name;
    std::uint64_t address = 0;
    bool remembered = false;    // fRemembered: added to this PC, paired or not
    bool authenticated = false; // fAuthenticated: paired, and so remembered as well
    bool switchedOn = true;     // in range and on: it answers an inquiry and a page
};

struct FakeRadio
{
    std::vector<FakeDevice> devices; // none: the radio reports no device; one may come twice
    std::uint64_t address = 0;       // 0: BluetoothGetRadioInfo fails for it
};

class FakeWindows
{
public:
    FakeWindows();
    ~FakeWindows();
    FakeWindows(const FakeWindows&) = delete;
    FakeWindows& operator=(const FakeWindows&) = delete;

    // The table that puts this PC behind the stack.
    Win32Functions Functions() const;

    // The PC; set before the stack runs.
    bool libraryPresent = true;
    std::wstring libraryFolder = L"C:\\windows\\system32"; // where bthprops.cpl was found
    std::string missingEntryPoint; // GetProcAddress finds every name but this one
    bool discoverable = true;
    bool enableDiscoveryFails = false;
    std::vector<FakeRadio> radios;
    std::uint64_t meterAddress = 0;
    std::uint16_t meterPort = 0;
    int wsaStartupError = 0;         // WSAStartup answers this instead of starting
    bool socketFails = false;        // no RFCOMM, as under Wine: WSAEPROTONOSUPPORT
    int connectFailures = 0;         // the next connects that fail
    int connectError = WSAETIMEDOUT; // and what they fail with (the page timed out)
    std::size_t sendLimit = 0;       // a send takes at most this many bytes; 0: all
    std::size_t sendFailsAt = 0;     // the n-th send (from 1) and every later one: SOCKET_ERROR
    bool selectFails = false;        // every wait: SOCKET_ERROR

    // Pairing. Whether bthprops.cpl exports the five pairing functions; the meter's legacy PIN
    // (empty: secure simple pairing with a meter of no input and no output, "just works");
    // whether Windows holds a pairing with it, and whether the meter lost its side of it.
    bool pairingExported = true;
    std::string meterPin;
    bool meterPaired = true;
    bool meterLostPairing = false;
    // Without a PIN: whether the meter shows the six digits to compare (Secure Simple Pairing
    // with a display and a yes key) rather than pairing "just works".
    bool meterCompares = false;
    // What the technician types in Windows' own pairing window, shown when no callback is
    // registered for the meter; nothing: the window is closed.
    std::string pairingWindowPin;
    // The answers the stack sent: the PIN, "confirmed" or "declined", in order.
    std::vector<std::string> pairingAnswers() const;

    // What the stack did, one line per call except the open link's sends, waits and receives,
    // which are counted.
    std::vector<std::string> calls() const;
    void clearCalls();
    std::size_t sendCount() const;
    int wsaStarts() const; // successful starts
    int wsaCleanups() const;
    // Radio handles, radio and device enumerations not closed yet.
    int openHandles() const;
    // The records as the stack handed them over.
    std::vector<BLUETOOTH_DEVICE_SEARCH_PARAMS> deviceSearches() const;
    std::vector<DWORD> deviceInfoSizes() const;
    std::vector<DWORD> radioSearchSizes() const;
    // The socket address of each connect, as bytes, and the length passed.
    std::vector<std::string> connectAddresses() const;
    std::vector<int> connectLengths() const;
    // The time-out of each wait as select got it: whole seconds and microseconds.
    struct Timeout
    {
        long seconds = 0;
        long microseconds = 0;
        friend bool operator==(const Timeout&, const Timeout&) = default;
        friend void PrintTo(const Timeout& t, std::ostream* out)
        {
            *out << t.seconds << " s + " << t.microseconds << " us";
        }
    };
    std::vector<Timeout> selectTimeouts() const;

    // Used by the fake functions, under the lock.
    struct Internal;
    friend struct Internal;

private:
    bool SwitchedOff(std::uint64_t address) const;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::size_t m_sends = 0;
    int m_starts = 0;
    int m_cleanups = 0;
    int m_openHandles = 0;
    std::vector<BLUETOOTH_DEVICE_SEARCH_PARAMS> m_deviceSearches;
    std::vector<DWORD> m_infoSizes;
    std::vector<DWORD> m_radioSearchSizes;
    std::vector<std::string> m_connectAddresses;
    std::vector<int> m_connectLengths;
    std::vector<Timeout> m_selectTimeouts;
    std::vector<std::string> m_pairingAnswers;
    PFN_AUTHENTICATION_CALLBACK_EX m_authenticationCallback = nullptr;
    void* m_authenticationContext = nullptr;
    std::uint64_t m_authenticationAddress = 0;
    bool m_answerGiven = false;
    bool m_answerAccepted = false;
    std::vector<SOCKET> m_authenticatedSockets;
    // Cursors of the enumerations: per radio, the devices its open search reports.
    std::size_t m_radioCursor = 0;
    std::vector<std::vector<std::size_t>> m_deviceFinds;
    std::vector<std::size_t> m_deviceCursors;
    // When an inquiry last saw each device (by radio and place), and this PC's clock, which each
    // inquiry moves on by its length.
    std::vector<std::vector<SYSTEMTIME>> m_lastSeen;
    std::uint64_t m_clock = 134'169'120'000'000'000; // 2026-03-02 08:00 UTC, as a FILETIME
};

// The name in the calls' log: "radio 1" for the first radio's handle.
std::string RadioName(std::size_t index);

} // namespace mmp::test
