#pragma once
// A Bluetooth stack with one virtual meter in range: each opened stream is one end of a socket
// pair whose other end a VirtualMeter serves on a thread of its own. It can be told to find no
// radio, to miss the meter for a number of searches and to fail a number of opens, the ways a
// real radio lets the worker down, and the meter can want a PIN before it pairs.

#include "link/bluetoothstack.h"
#include "sim/virtualmeter.h"
#include "sim/virtualmeteraddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mmp {

class VirtualStack : public BluetoothStack
{
public:
    static constexpr BluetoothAddress kDefaultAddress{kVirtualMeterAddress};
    // The one radio's name in FindDevices.
    static constexpr std::string_view kRadioName = "virtual";

    explicit VirtualStack(VirtualMeter& meter, BluetoothAddress address = kDefaultAddress);
    // Ends the meter's sessions still running and waits for their threads.
    ~VirtualStack() override;
    VirtualStack(const VirtualStack&) = delete;
    VirtualStack& operator=(const VirtualStack&) = delete;

    void setRadioPresent(bool present);
    // The meter answers searches from now on, or not.
    void setMeterInRange(bool inRange);
    // The next `count` searches miss the meter although it is in range.
    void MissSearches(std::size_t count);
    // The next `count` opens fail, for this reason.
    void FailOpens(std::size_t count, ConnectFailure reason = ConnectFailure::Unknown);
    // The meter is paired: a search that may report paired meters at once finds it without
    // looking at the radio (and so also when it is out of range).
    void setRemembered(bool remembered);
    // The rememberedFirst of each BeginSearch, and how many searches have ended.
    std::vector<bool> searchesBegun() const;
    std::size_t searchesEnded() const;
    void setAddress(BluetoothAddress address);
    // The meter pairs the old way, with this PIN: until it is paired, an open asks the question
    // given to SetPinQuestion, from the thread that opens, as a real stack asks from one of its
    // own while the open waits. A wrong PIN is refused; once paired it is not asked again.
    void setPin(std::string pin);
    // How many times the PIN was asked for, and whether the meter is paired.
    std::size_t pinQuestions() const;
    bool paired() const;

    std::size_t searchCount() const;
    std::size_t openAttempts() const;
    std::string lastSearchedName() const;
    // The meter sessions whose threads are held: those running, and those ended since the last
    // open.
    std::size_t heldSessions() const;

    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override;
    DeviceSearch FindDevice(std::string_view deviceName) override;
    DeviceList FindDevices(std::string_view deviceName) override;
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;
    ConnectFailure LastOpenFailure() const override;
    void BeginSearch(bool rememberedFirst) override;
    void EndSearch() override;
    void SetPinQuestion(PinQuestion* question) override;

private:
    // Pairs with the meter that wants a PIN; None once paired. Called without m_mutex: the
    // question may wait for the operator.
    ConnectFailure Pair(BluetoothAddress address);

    VirtualMeter& m_meter;
    mutable std::mutex m_mutex;
    BluetoothAddress m_address;
    bool m_radioPresent = true;
    bool m_inRange = true;
    bool m_bound = false;
    std::size_t m_missSearches = 0;
    std::size_t m_failOpens = 0;
    ConnectFailure m_failReason = ConnectFailure::Unknown;
    ConnectFailure m_lastFailure = ConnectFailure::None;
    bool m_remembered = false;
    std::optional<std::string> m_pin; // the PIN the meter wants, if it wants one
    bool m_paired = false;
    PinQuestion* m_pinQuestion = nullptr;
    std::size_t m_pinQuestions = 0;
    bool m_rememberedFirst = false; // of the search under way
    std::vector<bool> m_searchesBegun;
    std::size_t m_searchesEnded = 0;
    std::size_t m_searches = 0;
    std::size_t m_opens = 0;
    std::string m_lastName;
    // A meter session's thread and whether it has ended (then it is joined at the next open).
    struct Session
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::atomic<bool> m_stopping{false};
    std::vector<Session> m_sessions;
};

} // namespace mmp
