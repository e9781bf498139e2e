#pragma once
// The stack as dlmx's worker sees it: the platform's stack, narrowed to one meter when the
// operator names its address, and with every stream it opens watched, so that a failed write
// or upload can be told apart: the meter answered and refused, or the link was lost. The
// worker itself reports both alike, as the loss of the link.

#include "link/bluetoothstack.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace mmp {

// What the last write or upload frame got back.
struct LastFrame
{
    std::uint8_t command = 0;          // 0: none was sent
    std::optional<std::uint8_t> reply; // the meter's one-byte answer, when it came
};

class ChosenMeterStack final : public BluetoothStack
{
public:
    explicit ChosenMeterStack(BluetoothStack& stack);

    // From now on the search finds only the meter of this address (nothing: the first meter
    // found, like the window). Main thread, while the worker is not searching.
    void setAddress(std::optional<BluetoothAddress> address);
    // The address of the last stream opened.
    std::optional<BluetoothAddress> openedAddress() const;
    // The address of the last stream the worker tried to open, whether it opened or not: the
    // meter that a failed open is about.
    std::optional<BluetoothAddress> attemptedAddress() const;
    LastFrame lastFrame() const;

    void BindBluetoothFunctions() override { m_stack.BindBluetoothFunctions(); }
    void UnbindBluetoothFunctions() override { m_stack.UnbindBluetoothFunctions(); }
    bool BluetoothBound() const override { return m_stack.BluetoothBound(); }
    void SetPinQuestion(PinQuestion* question) override { m_stack.SetPinQuestion(question); }
    void BeginSearch(bool rememberedFirst) override;
    void EndSearch() override { m_stack.EndSearch(); }
    ConnectFailure LastOpenFailure() const override { return m_stack.LastOpenFailure(); }
    DeviceSearch FindDevice(std::string_view deviceName) override;
    DeviceList FindDevices(std::string_view deviceName) override;
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;

private:
    class WatchedStream;
    void Sent(std::uint8_t command);
    void Received(std::uint8_t byte);

    BluetoothStack& m_stack;
    mutable std::mutex m_mutex;
    std::optional<BluetoothAddress> m_address;
    std::optional<BluetoothAddress> m_opened;
    std::optional<BluetoothAddress> m_attempted;
    LastFrame m_lastFrame;
    bool m_awaitingReply = false;
    // The search under way may still report a paired meter before any inquiry.
    bool m_rememberedFirst = false;
};

} // namespace mmp
