#include "chosenmeterstack.h"

#include <algorithm>
#include <utility>

namespace mmp {

ChosenMeterStack::ChosenMeterStack(BluetoothStack& stack) : m_stack(stack)
{
}

void ChosenMeterStack::setAddress(std::optional<BluetoothAddress> address)
{
    std::lock_guard lock(m_mutex);
    m_address = address;
}

std::optional<BluetoothAddress> ChosenMeterStack::openedAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::optional<BluetoothAddress> ChosenMeterStack::attemptedAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_attempted;
}

void ChosenMeterStack::BeginSearch(bool rememberedFirst)
{
    {
        std::lock_guard lock(m_mutex);
        m_rememberedFirst = rememberedFirst;
    }
    m_stack.BeginSearch(rememberedFirst);
}

DeviceSearch ChosenMeterStack::FindDevice(std::string_view deviceName)
{
    std::optional<BluetoothAddress> wanted;
    bool rememberedFirst = false;
    {
        std::lock_guard lock(m_mutex);
        wanted = m_address;
        rememberedFirst = std::exchange(m_rememberedFirst, false);
    }
    if (!wanted) {
        return m_stack.FindDevice(deviceName);
    }
    if (rememberedFirst) {
        // Only the stack's own search can report the chosen meter as a paired one, at once and
        // as such: when it does not answer, the worker goes back to the search.
        const DeviceSearch search = m_stack.FindDevice(deviceName);
        if (!search.radioFound || (search.found && search.address == *wanted)) {
            return search;
        }
    }
    // Every radio to its end: the chosen meter may be seen by the last one only.
    const DeviceList list = m_stack.FindDevices(deviceName);
    DeviceSearch search;
    search.radioFound = list.radioFound;
    const auto of = [&](const std::vector<FoundDevice>& devices) {
        return std::find_if(devices.begin(), devices.end(),
                            [&](const FoundDevice& device) { return device.address == *wanted; });
    };
    auto chosen = of(list.devices);
    if (chosen == list.devices.end()) {
        // Its name request failed, or has not come yet: the address is the operator's word.
        chosen = of(list.nameless);
        search.found = chosen != list.nameless.end();
    } else {
        search.found = true;
    }
    if (search.found) {
        search.address = *wanted;
        search.radio = chosen->radio;
    } else {
        search.nameless = list.nameless.size();
    }
    return search;
}

DeviceList ChosenMeterStack::FindDevices(std::string_view deviceName)
{
    return m_stack.FindDevices(deviceName);
}

std::unique_ptr<LinkStream> ChosenMeterStack::OpenStream(BluetoothAddress address)
{
    {
        std::lock_guard lock(m_mutex);
        m_attempted = address;
    }
    std::unique_ptr<LinkStream> stream = m_stack.OpenStream(address);
    if (stream) {
        std::lock_guard lock(m_mutex);
        m_opened = address;
    }
    return stream;
}

} // namespace mmp
