#pragma once
// BlueZ's names on the bus, in one place: the service, the interfaces and objects the stack
// talks to, the Serial Port profile's UUID, and the errors our own objects answer BlueZ with.
// The error names BlueZ answers us with are read in bluezerror.cpp alone.

#include <QLatin1StringView>

namespace mmp::bluez {

inline constexpr QLatin1StringView kService{"org.bluez"};
inline constexpr QLatin1StringView kManagerPath{"/org/bluez"};

inline constexpr QLatin1StringView kAdapterInterface{"org.bluez.Adapter1"};
inline constexpr QLatin1StringView kDeviceInterface{"org.bluez.Device1"};
inline constexpr QLatin1StringView kProfileManagerInterface{"org.bluez.ProfileManager1"};
inline constexpr QLatin1StringView kAgentManagerInterface{"org.bluez.AgentManager1"};
inline constexpr QLatin1StringView kObjectManagerInterface{"org.freedesktop.DBus.ObjectManager"};
inline constexpr QLatin1StringView kPropertiesInterface{"org.freedesktop.DBus.Properties"};

inline constexpr QLatin1StringView kProfileInterface{"org.bluez.Profile1"};
inline constexpr QLatin1StringView kAgentInterface{"org.bluez.Agent1"};

inline constexpr QLatin1StringView kSerialPortUuid{"00001101-0000-1000-8000-00805f9b34fb"};

// The capability our agent offers: the operator reads and types at the PC. BlueZ's own
// default for an empty capability.
inline constexpr QLatin1StringView kAgentCapability{"KeyboardDisplay"};

inline constexpr QLatin1StringView kErrorRejected{"org.bluez.Error.Rejected"};
inline constexpr QLatin1StringView kErrorCanceled{"org.bluez.Error.Canceled"};

} // namespace mmp::bluez
