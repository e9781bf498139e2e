#include "chosenmeterstack.h"

#include "protocol/meterprotocol.h"

#include <algorithm>
#include <utility>

namespace mmp {

class ChosenMeterStack::WatchedStream final : public LinkStream
{
public:
    WatchedStream(ChosenMeterStack& owner, std::unique_ptr<LinkStream> stream)
        : m_owner(owner), m_stream(std::move(stream))
    {
    }

    bool Send(const std::uint8_t* data, std::size_t len) override
    {
        if (len > 0) {
            m_owner.Sent(data[0]);
        }
        return m_stream->Send(data, len);
    }
    Wait WaitReadable(std::chrono::microseconds timeout) override
    {
        return m_stream->WaitReadable(timeout);
    }
    std::ptrdiff_t Receive(std::uint8_t* data, std::size_t max) override
    {
        const std::ptrdiff_t count = m_stream->Receive(data, max);
        if (count > 0) {
            m_owner.Received(data[0]);
        }
        return count;
    }
    void Close() override { m_stream->Close(); }

private:
    ChosenMeterStack& m_owner;
    std::unique_ptr<LinkStream> m_stream;
};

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

LastFrame ChosenMeterStack::lastFrame() const
{
    std::lock_guard lock(m_mutex);
    return m_lastFrame;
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
    const auto chosen =
        std::find_if(list.devices.begin(), list.devices.end(),
                     [&](const FoundDevice& device) { return device.address == *wanted; });
    search.found = chosen != list.devices.end();
    if (search.found) {
        search.address = *wanted;
        search.radio = chosen->radio;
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
    if (!stream) {
        return nullptr;
    }
    {
        std::lock_guard lock(m_mutex);
        m_opened = address;
        m_lastFrame = {};
        m_awaitingReply = false;
    }
    return std::make_unique<WatchedStream>(*this, std::move(stream));
}

// Only the frames that the meter may refuse are watched; a ping or a read in between starts
// nothing new.
void ChosenMeterStack::Sent(std::uint8_t command)
{
    if (command != CmdWriteParameters && command != CmdUploadRecord) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_lastFrame = {command, std::nullopt};
    m_awaitingReply = true;
}

void ChosenMeterStack::Received(std::uint8_t byte)
{
    std::lock_guard lock(m_mutex);
    if (m_awaitingReply) {
        m_lastFrame.reply = byte;
        m_awaitingReply = false;
    }
}

} // namespace mmp
