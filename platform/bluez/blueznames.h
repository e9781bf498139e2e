#pragma once
// BlueZ's names on the bus, in one place: the service, the interfaces and objects the stack
// talks to, the properties it reads, the Serial Port profile's UUID, and the error names, both
// those our own objects answer BlueZ with and those BlueZ answers us with (which bluezerror.cpp
// alone turns into outcomes). The fake BlueZ in the tests is a peer and spells them itself.
// moc reads only literals, so the Q_CLASSINFO of our Profile1 and Agent1 objects spells their
// interfaces once more.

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

// The signals of the two freedesktop interfaces that the stack listens to.
inline constexpr QLatin1StringView kInterfacesAddedSignal{"InterfacesAdded"};
inline constexpr QLatin1StringView kPropertiesChangedSignal{"PropertiesChanged"};

// Properties of org.bluez.Adapter1 (doc/adapter-api.txt) and org.bluez.Device1
// (doc/device-api.txt); Address is both's.
inline constexpr QLatin1StringView kAddressProperty{"Address"};
inline constexpr QLatin1StringView kPoweredProperty{"Powered"};
inline constexpr QLatin1StringView kDiscoverableProperty{"Discoverable"};
inline constexpr QLatin1StringView kNameProperty{"Name"};
inline constexpr QLatin1StringView kAliasProperty{"Alias"};
inline constexpr QLatin1StringView kAdapterProperty{"Adapter"};
inline constexpr QLatin1StringView kPairedProperty{"Paired"};
inline constexpr QLatin1StringView kTrustedProperty{"Trusted"};
inline constexpr QLatin1StringView kConnectedProperty{"Connected"};
inline constexpr QLatin1StringView kUuidsProperty{"UUIDs"};
inline constexpr QLatin1StringView kDiscoveringProperty{"Discovering"};

inline constexpr QLatin1StringView kSerialPortUuid{"00001101-0000-1000-8000-00805f9b34fb"};

// The capability our agent offers: the operator reads and types at the PC. BlueZ's own
// default for an empty capability.
inline constexpr QLatin1StringView kAgentCapability{"KeyboardDisplay"};

// Errors our agent and profile answer with.
inline constexpr QLatin1StringView kErrorRejected{"org.bluez.Error.Rejected"};
inline constexpr QLatin1StringView kErrorCanceled{"org.bluez.Error.Canceled"};

// Errors BlueZ answers our calls with (src/error.c).
inline constexpr QLatin1StringView kErrorAlreadyExists{"org.bluez.Error.AlreadyExists"};
inline constexpr QLatin1StringView kErrorAlreadyConnected{"org.bluez.Error.AlreadyConnected"};
inline constexpr QLatin1StringView kErrorInProgress{"org.bluez.Error.InProgress"};
inline constexpr QLatin1StringView kErrorDoesNotExist{"org.bluez.Error.DoesNotExist"};
inline constexpr QLatin1StringView kErrorNotPermitted{"org.bluez.Error.NotPermitted"};
inline constexpr QLatin1StringView kErrorNotAvailable{"org.bluez.Error.NotAvailable"};
inline constexpr QLatin1StringView kErrorNotReady{"org.bluez.Error.NotReady"};
inline constexpr QLatin1StringView kErrorConnectionAttemptFailed{
    "org.bluez.Error.ConnectionAttemptFailed"};
inline constexpr QLatin1StringView kErrorAuthenticationFailed{
    "org.bluez.Error.AuthenticationFailed"};
inline constexpr QLatin1StringView kErrorAuthenticationRejected{
    "org.bluez.Error.AuthenticationRejected"};
inline constexpr QLatin1StringView kErrorAuthenticationCanceled{
    "org.bluez.Error.AuthenticationCanceled"};
inline constexpr QLatin1StringView kErrorAuthenticationTimeout{
    "org.bluez.Error.AuthenticationTimeout"};
inline constexpr QLatin1StringView kErrorFailed{"org.bluez.Error.Failed"};
inline constexpr QLatin1StringView kErrorInvalidArguments{"org.bluez.Error.InvalidArguments"};

} // namespace mmp::bluez
