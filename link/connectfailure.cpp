#include "connectfailure.h"

namespace mmp {

ConnectFailureText DescribeConnectFailure(ConnectFailure failure)
{
    switch (failure) {
    case ConnectFailure::None:
        return {"The link is open.", ""};
    case ConnectFailure::PinRequired:
        return {"The meter asks for a PIN to pair, and none was given.",
                "Give the meter's PIN (often 0000 or 1234) and connect again."};
    case ConnectFailure::PinCancelled:
        return {"Pairing with the meter was cancelled.", "Connect again and enter the PIN."};
    case ConnectFailure::PairingRefused:
        return {"The meter refused to pair: the PIN was wrong, or the meter does not accept "
                "pairing now.",
                "Check the meter's PIN (often 0000 or 1234), switch the meter off and on, and "
                "connect again."};
    case ConnectFailure::NotAnswering:
        return {"The meter does not answer.",
                "Switch the meter on, bring it within a few metres of the PC and connect again."};
    case ConnectFailure::NoSerialPort:
        return {"The device offers no Serial Port service.",
                "Make sure it is a Velmor-DLMX20k meter, switch it off and on, and connect again."};
    case ConnectFailure::ProfileHeld:
        return {"Another program holds the meter's Serial Port service.",
                "Close the other program (another Moisture Meter Programmer, dlmx or a serial "
                "terminal) and connect again."};
    case ConnectFailure::AdapterOff:
        return {"The Bluetooth radio is switched off.",
                "Switch Bluetooth on in the system's settings (and any radio switch of the PC), "
                "then connect again."};
    case ConnectFailure::BluetoothMissing:
#ifdef _WIN32
        return {"The system's Bluetooth service is not running.",
                "Start the Bluetooth Support Service (services.msc) and plug the Bluetooth radio "
                "in, then connect again."};
#else
        return {"The system's Bluetooth service is not running.",
                "Start the Bluetooth service (systemctl start bluetooth), then connect again."};
#endif
    case ConnectFailure::RegistrationLost:
        return {"The Bluetooth service dropped this program's Serial Port registration.",
                "Connect again; if it happens again, restart the Bluetooth service."};
    case ConnectFailure::Busy:
        return {"The Bluetooth service is already connecting to the meter.",
                "Wait a moment, then connect again."};
    case ConnectFailure::PinTimedOut:
        return {"Bluetooth stopped waiting for the PIN after 60 s.",
                "Search and connect again, and type the PIN at once."};
    case ConnectFailure::PairingInterrupted:
        return {"Pairing broke off: the meter went out of range or stopped answering.",
                "Keep the meter switched on within a few metres of the PC and connect again."};
    case ConnectFailure::PairingLost:
        return {"The meter no longer knows this PC's pairing: it was reset, or paired with "
                "another PC.",
                "Remove the old pairing with the meter on this PC and pair again."};
    case ConnectFailure::BluetoothSlow:
        return {"The system's Bluetooth service did not answer in time.",
                "Wait a moment and connect again; if it happens again, restart the Bluetooth "
                "service."};
    case ConnectFailure::ConnectionRefused:
        return {"The connection was refused: the meter may be connected to another PC or phone, "
                "or this PC's radio holds as many links as it can.",
                "End the meter's other connection (or switch the meter off and on), disconnect "
                "Bluetooth devices this PC does not need, and connect again."};
    case ConnectFailure::BluetoothFault:
        return {"Bluetooth on this PC failed to set the link up.",
                "Switch the meter off and on and connect again; if it happens again, switch "
                "Bluetooth off and on, or restart the Bluetooth service."};
    case ConnectFailure::Unknown:
        break;
    }
    return {"The link to the meter could not be opened.",
            "Switch the meter off and on, bring it near the PC and connect again."};
}

bool WorthAnotherTry(ConnectFailure failure)
{
    switch (failure) {
    case ConnectFailure::Unknown:
    case ConnectFailure::NotAnswering:
    case ConnectFailure::RegistrationLost:
    case ConnectFailure::Busy:
    case ConnectFailure::BluetoothFault:
        return true;
    case ConnectFailure::None:
    case ConnectFailure::PinRequired:
    case ConnectFailure::PinCancelled:
    case ConnectFailure::PairingRefused:
    case ConnectFailure::NoSerialPort:
    case ConnectFailure::ProfileHeld:
    case ConnectFailure::AdapterOff:
    case ConnectFailure::BluetoothMissing:
    case ConnectFailure::PinTimedOut:
    case ConnectFailure::PairingInterrupted:
    case ConnectFailure::PairingLost:
    case ConnectFailure::BluetoothSlow:
    case ConnectFailure::ConnectionRefused:
        break;
    }
    return false;
}

std::string_view ConnectFailureName(ConnectFailure failure)
{
    switch (failure) {
    case ConnectFailure::None:
        return "None";
    case ConnectFailure::Unknown:
        return "Unknown";
    case ConnectFailure::PinRequired:
        return "PinRequired";
    case ConnectFailure::PinCancelled:
        return "PinCancelled";
    case ConnectFailure::PairingRefused:
        return "PairingRefused";
    case ConnectFailure::NotAnswering:
        return "NotAnswering";
    case ConnectFailure::NoSerialPort:
        return "NoSerialPort";
    case ConnectFailure::ProfileHeld:
        return "ProfileHeld";
    case ConnectFailure::AdapterOff:
        return "AdapterOff";
    case ConnectFailure::BluetoothMissing:
        return "BluetoothMissing";
    case ConnectFailure::RegistrationLost:
        return "RegistrationLost";
    case ConnectFailure::Busy:
        return "Busy";
    case ConnectFailure::PinTimedOut:
        return "PinTimedOut";
    case ConnectFailure::PairingInterrupted:
        return "PairingInterrupted";
    case ConnectFailure::PairingLost:
        return "PairingLost";
    case ConnectFailure::BluetoothSlow:
        return "BluetoothSlow";
    case ConnectFailure::ConnectionRefused:
        return "ConnectionRefused";
    case ConnectFailure::BluetoothFault:
        return "BluetoothFault";
    }
    return "?";
}

} // namespace mmp
