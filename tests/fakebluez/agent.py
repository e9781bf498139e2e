'''Another program's pairing agent (a desktop's agent, bluetoothctl's): a client of its own on
the system bus that FakeBluez::startAgent starts. It registers /test/agent with BlueZ
(KeyboardDisplay, as desktop agents do), asks to be the default agent with --default, prints
"ready" once BlueZ took it, and answers RequestPinCode with --pin: an empty PIN refuses
(org.bluez.Error.Rejected), "-" never answers (a desktop whose dialog nobody sees). It ends on
SIGTERM without unregistering: its owner leaves the bus.

    agent.py --pin PIN [--default]
'''

import argparse
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT_PATH = '/test/agent'
AGENT_IFACE = 'org.bluez.Agent1'


class Agent(dbus.service.Object):
    def __init__(self, bus, pin):
        super().__init__(bus, AGENT_PATH)
        self.pin = pin

    @dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='s',
                         async_callbacks=('ok', 'fail'))
    def RequestPinCode(self, _device, ok, fail):
        if self.pin == '-':
            return  # the answer never comes
        if not self.pin:
            fail(dbus.exceptions.DBusException('Rejected', name='org.bluez.Error.Rejected'))
            return
        ok(self.pin)

    @dbus.service.method(AGENT_IFACE, in_signature='', out_signature='')
    def Cancel(self):
        pass

    @dbus.service.method(AGENT_IFACE, in_signature='', out_signature='')
    def Release(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--pin', required=True)
    parser.add_argument('--default', action='store_true')
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    agent = Agent(bus, options.pin)
    manager = dbus.Interface(bus.get_object('org.bluez', '/org/bluez'), 'org.bluez.AgentManager1')
    manager.RegisterAgent(AGENT_PATH, 'KeyboardDisplay')
    if options.default:
        manager.RequestDefaultAgent(AGENT_PATH)
    print('ready', flush=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    loop.run()
    del agent
    return 0


if __name__ == '__main__':
    sys.exit(main())
