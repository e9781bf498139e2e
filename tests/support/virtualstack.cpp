/*
 * Plays a Bluetooth radio with one meter in reach, whose presence, PIN and failures a caller sets
 * beforehand. FindDevice() answers searches from those settings, and OpenStream() checks them,
 * pairs if a PIN is set, then starts a thread on which the VirtualMeter serves the far end of a
 * stream pair. The settings and counters are shared under m_mutex, which is released while a PIN
 * is being asked for.
 */
#include "tests/support/virtualstack.h"

#include "protocol/meterprotocol.h"
#include "stream/streampair.h"

namespace mmp {

VirtualStack::VirtualStack(VirtualMeter& meter, BluetoothAddress address)
    : m_meter(meter), m_address(address)
{
}

VirtualStack::~VirtualStack()
{
    // Set before the joins, since it is the flag each Serve() call was given to learn that it
    // should end. The sessions are swapped out so that the joins happen without the lock.
    m_stopping = true;
    std::vector<Session> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    for (Session& session : sessions) {
        session.thread.join();
    }
}

void VirtualStack::setRadioPresent(bool present)
{
    std::lock_guard lock(m_mutex);
    m_radioPresent = present;
}

void VirtualStack::setMeterInRange(bool inRange)
{
    std::lock_guard lock(m_mutex);
    m_inRange = inRange;
}

// Only searches that would otherwise have found the meter use up the count: after MissSearches(2),
// two such searches come back empty and the third finds it. A new call replaces what was left.
void VirtualStack::MissSearches(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_missSearches = count;
}

// The next count opens fail with this reason whatever the radio, range or address, as OpenStream()
// looks at this first.
void VirtualStack::FailOpens(std::size_t count, ConnectFailure reason)
{
    std::lock_guard lock(m_mutex);
    m_failOpens = count;
    m_failReason = reason;
}

void VirtualStack::setAddress(BluetoothAddress address)
{
    std::lock_guard lock(m_mutex);
    m_address = address;
}

// A new PIN also drops the pairing, so the next open has to ask again.
void VirtualStack::setPin(std::string pin)
{
    std::lock_guard lock(m_mutex);
    m_pin = std::move(pin);
    m_paired = false;
}

std::size_t VirtualStack::pinQuestions() const
{
    std::lock_guard lock(m_mutex);
    return m_pinQuestions;
}

bool VirtualStack::paired() const
{
    std::lock_guard lock(m_mutex);
    return m_paired;
}

// Only the pointer is kept: the object must outlive any open that may ask it, and null means there
// is nobody to ask.
void VirtualStack::SetPinQuestion(PinQuestion* question)
{
    std::lock_guard lock(m_mutex);
    m_pinQuestion = question;
}

std::size_t VirtualStack::searchCount() const
{
    std::lock_guard lock(m_mutex);
    return m_searches;
}

void VirtualStack::setRemembered(bool remembered)
{
    std::lock_guard lock(m_mutex);
    m_remembered = remembered;
}

std::vector<bool> VirtualStack::searchesBegun() const
{
    std::lock_guard lock(m_mutex);
    return m_searchesBegun;
}

std::size_t VirtualStack::searchesEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_searchesEnded;
}

// Arms the remembered answer, which the first matching FindDevice() then uses up.
void VirtualStack::BeginSearch(bool rememberedFirst)
{
    std::lock_guard lock(m_mutex);
    m_searchesBegun.push_back(rememberedFirst);
    m_rememberedFirst = rememberedFirst;
}

void VirtualStack::EndSearch()
{
    std::lock_guard lock(m_mutex);
    ++m_searchesEnded;
}

ConnectFailure VirtualStack::LastOpenFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_lastFailure;
}

std::size_t VirtualStack::openAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_opens;
}

// Sessions that have ended still count until the next successful open clears them out.
std::size_t VirtualStack::heldSessions() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

std::string VirtualStack::lastSearchedName() const
{
    std::lock_guard lock(m_mutex);
    return m_lastName;
}

void VirtualStack::BindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = true;
}

void VirtualStack::UnbindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = false;
}

bool VirtualStack::BluetoothBound() const
{
    std::lock_guard lock(m_mutex);
    return m_bound;
}

DeviceSearch VirtualStack::FindDevice(std::string_view deviceName)
{
    std::lock_guard lock(m_mutex);
    ++m_searches;
    m_lastName = deviceName;
    DeviceSearch search;
    search.radioFound = m_radioPresent;
    // Range is not checked here: a remembered meter is reported even when it is away, and the open
    // then fails with NotAnswering. This answer leaves m_missSearches untouched.
    if (m_radioPresent && m_remembered && m_rememberedFirst && deviceName == DeviceName) {
        m_rememberedFirst = false; // once per search, like a stack's list of paired devices
        search.found = true;
        search.remembered = true;
        search.address = m_address;
        return search;
    }
    if (!m_radioPresent || !m_inRange || deviceName != DeviceName) {
        return search;
    }
    if (m_missSearches > 0) {
        --m_missSearches;
        return search;
    }
    search.found = true;
    search.address = m_address;
    return search;
}

DeviceList VirtualStack::FindDevices(std::string_view deviceName)
{
    return FindDeviceAsList(deviceName, std::string(kRadioName));
}

// Works in three steps: read the state under the lock, ask without it, then judge the answer under
// it again. The question may take as long as a person does, and other calls must not be held up
// meanwhile.
ConnectFailure VirtualStack::Pair(BluetoothAddress address)
{
    PinQuestion* question = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // Without a PIN, or once paired, there is nothing to ask and the open may go on.
        if (!m_pin || m_paired) {
            return ConnectFailure::None;
        }
        question = m_pinQuestion;
        if (question != nullptr) {
            ++m_pinQuestions;
        }
    }
    std::optional<std::string> given;
    bool nobodyToAsk = true;
    if (question != nullptr) {
        given = question->AskPin(std::string(DeviceName), address);
        nobodyToAsk = question->nobodyToAsk();
    }
    std::lock_guard lock(m_mutex);
    if (!given) {
        // No answer has two meanings: PinRequired when nobody could be asked, PinCancelled when
        // somebody was there but gave none.
        return nobodyToAsk ? ConnectFailure::PinRequired : ConnectFailure::PinCancelled;
    }
    // m_pin is looked at again because setPin() may have changed it while the question was open;
    // the answer is compared with the current one.
    if (!m_pin || *given != *m_pin) {
        return ConnectFailure::PairingRefused;
    }
    m_paired = true;
    return ConnectFailure::None;
}

std::unique_ptr<LinkStream> VirtualStack::OpenStream(BluetoothAddress address)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_opens;
        if (m_failOpens > 0) {
            --m_failOpens;
            m_lastFailure = m_failReason;
            return nullptr;
        }
        // The meter must answer the page before it can ask for a PIN.
        if (!m_radioPresent || !m_inRange || address != m_address) {
            m_lastFailure =
                m_radioPresent ? ConnectFailure::NotAnswering : ConnectFailure::AdapterOff;
            return nullptr;
        }
    }
    // Called between the two locked sections because Pair() locks m_mutex itself.
    const ConnectFailure pairing = Pair(address);
    std::lock_guard lock(m_mutex);
    m_lastFailure = pairing;
    if (pairing != ConnectFailure::None) {
        return nullptr;
    }
    StreamPair ends = MakeStreamPair();
    if (!ends.first) {
        return nullptr;
    }
    // A demonstration may connect again and again: the ended sessions' threads go now.
    std::erase_if(m_sessions, [](Session& session) {
        // The flag is the last thing a session's thread sets, so joining it here takes hardly any
        // time even with the lock held. A session still being served is left alone.
        if (!*session.ended) {
            return false;
        }
        session.thread.join();
        return true;
    });
    // Shared by the thread and its Session entry, so the flag stays at one address while entries
    // move about in the vector.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread owns the meter's end and keeps it open for as long as Serve() runs. It also uses
    // this object's meter and stop flag, which is why the destructor has to join it.
    std::thread thread([this, ended, meterEnd = std::move(ends.second)] {
        m_meter.Serve(*meterEnd, m_stopping);
        *ended = true;
    });
    m_sessions.push_back({std::move(thread), std::move(ended)});
    return std::move(ends.first);
}

} // namespace mmp
