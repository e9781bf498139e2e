#pragma once
// The stack as dlmx's worker sees it: the platform's stack, narrowed to one meter when the
// operator names its address; a device of that address that has not told its name is taken
// for it. Why a piece of work failed comes from the worker itself
// (ReportResult), not from the stream.

#include "link/bluetoothstack.h"

#include <mutex>
#include <optional>

namespace mmp {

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
    PairingRemoval RemovePairing(BluetoothAddress address) override
    {
        return m_stack.RemovePairing(address);
    }

private:
    BluetoothStack& m_stack;
    mutable std::mutex m_mutex;
    std::optional<BluetoothAddress> m_address;
    std::optional<BluetoothAddress> m_opened;
    std::optional<BluetoothAddress> m_attempted;
    // The search under way may still report a paired meter before any inquiry.
    bool m_rememberedFirst = false;
};

} // namespace mmp
