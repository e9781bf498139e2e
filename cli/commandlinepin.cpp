#include "commandlinepin.h"

namespace mmp {

// Asked on a thread of the stack's; the answer never changes, so nothing needs a lock.
std::optional<std::string> CommandLinePin::AskPin(const std::string& /*deviceName*/,
                                                  BluetoothAddress /*address*/)
{
    return m_pin;
}

} // namespace mmp
