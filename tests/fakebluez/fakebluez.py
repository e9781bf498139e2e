'''Fake BlueZ for the tests and the demo: the fake itself, which the one launcher
(tests/support/fakebluez.h: the tests' FakeBluez and the demo's mmp-fakebluez) starts on a
private bus and sets up through the mock calls below.

python-dbusmock's bluez5 template, extended with what finding and connecting to the meter
needs of BlueZ:

- ProfileManager1.RegisterProfile remembers the caller, so that Device1.ConnectProfile can hand
  it the connection as BlueZ does: a socket pair, one end (non-blocking, like BlueZ's RFCOMM
  socket) to the caller's Profile1.NewConnection, the other end served by the virtual meter
  (SetMeterCommand; it is run with "--fd N" appended). Like BlueZ, the fake keeps its own copy
  of the handed-over socket until DisconnectProfile or until the socket is shut down.
- Device1.DisconnectProfile calls Profile1.RequestDisconnection and shuts the link down.
- Adapters log what the search does with them (GetEvents): the discoverable switch, the
  discovery filter, the start and stop of each inquiry. Devices added with AddInquiryDevice
  appear only once an inquiry ran on their adapter.
- Failure switches: SetConnectFailures(n, error) makes the next n ConnectProfile calls fail
  with org.bluez.Error.<error>, SetConnectDelay(seconds) delays their answer,
  FailDiscovery(adapter) makes StartDiscovery fail there, CloseMeter(device) makes the meter
  close its end. A BlueZ that hangs is this process stopped (SIGSTOP) by the test.
- BlueZ's life: Restart() is bluetoothd restarting: it forgets the registered profiles without
  calling Release, and the same objects come back on a new connection, under a new unique bus
  name. ForgetProfiles(error) drops the registrations alone, on the same connection, and makes
  ConnectProfile of an unregistered UUID answer org.bluez.Error.<error> (by default
  NotAvailable, as BlueZ does).
'''

import ctypes
import os
import signal
import socket
import subprocess

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
PROFILE_MANAGER_IFACE = bluez5.PROFILE_MANAGER_IFACE
PROFILE_IFACE = 'org.bluez.Profile1'

# The mock methods of the bluez5 template that we keep as they are.
PairDevice = bluez5.PairDevice
RemoveAdapter = bluez5.RemoveAdapter


class _State:
    def __init__(self):
        self.events = []
        self.profiles = {}  # uuid -> (caller's unique name, profile object path)
        self.links = {}  # device path -> _Link
        self.meter_command = []
        self.connect_failures = 0
        self.connect_error = 'Failed'
        self.unregistered_error = 'NotAvailable'
        self.bus_names = []  # of every connection this BlueZ ever had: never released by GC
        self.connect_delay_ms = 0
        self.failing_discovery = set()  # adapter paths
        self.inquiry_devices = {}  # adapter path -> [(address, name)]


_state = _State()


def _node(path):
    return str(path).rsplit('/', 1)[-1]


def _event(text):
    _state.events.append(text)


def _error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


def _die_with_parent():
    # A meter must not outlive the fake: it would keep waiting on its end.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class _Link:
    '''BlueZ's side of one connection: its copy of the socket it handed over, and the meter.'''

    def __init__(self, device_path, sock, meter):
        self.device_path = device_path
        self.sock = sock
        self.meter = meter
        # BlueZ notices a hang-up on its copy (the meter or the client shut the link down)
        # and forgets the connection.
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.IO_HUP | GLib.IO_ERR, self._hung_up)

    def _hung_up(self, *_):
        self.watch = None
        self.close()
        return False

    def close(self):
        self._drop(shut_down=True)

    def forget(self):
        '''BlueZ's process ends: its copy is closed, not shut down, so the link itself lives on
        with the client's copy.'''
        self._drop(shut_down=False)

    def _drop(self, shut_down):
        if _state.links.get(self.device_path) is self:
            del _state.links[self.device_path]
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        if self.sock is not None:
            if shut_down:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.sock.close()
            self.sock = None


def _reap(meter):
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, meter.pid, lambda *_: None)


#
# Adapter1
#

@dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='')
def SetDiscoveryFilter(adapter, discovery_filter):
    adapter.props[ADAPTER_IFACE]['DiscoveryFilter'] = discovery_filter
    _event(f'SetDiscoveryFilter {_node(adapter.path)} '
           f'Transport={discovery_filter.get("Transport", "")}')


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
def StartDiscovery(adapter):
    _event(f'StartDiscovery {_node(adapter.path)}')
    if adapter.path in _state.failing_discovery:
        raise _error('NotReady', 'Resource Not Ready')
    adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
    root = mockobject.objects[MAIN_OBJ]
    for address, name in _state.inquiry_devices.get(adapter.path, []):
        if _device_path(adapter.path, address) not in mockobject.objects:
            _add_device(root, _node(adapter.path), address, name)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
def StopDiscovery(adapter):
    _event(f'StopDiscovery {_node(adapter.path)}')
    adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def SetAdapterProperty(adapter, interface, name, value):
    _event(f'Set {_node(adapter.path)} {name} {value}')
    mockobject.DBusMockObject.Set(adapter, interface, name, value)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddAdapter(self, device_name, system_name):
    '''Adds an adapter (bluez5's AddAdapter) that logs what the search does with it.'''
    path = bluez5.AddAdapter(self, device_name, system_name)
    adapter = mockobject.objects[path]
    for name, function in (('StartDiscovery', StartDiscovery), ('StopDiscovery', StopDiscovery),
                           ('SetDiscoveryFilter', SetDiscoveryFilter)):
        adapter.methods[ADAPTER_IFACE][name] = ('', '', '', function)
    adapter.methods.setdefault(dbus.PROPERTIES_IFACE, {})['Set'] = (
        'ssv', '', '', SetAdapterProperty)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def FailDiscovery(_self, device_name):
    '''StartDiscovery on this adapter fails from now on.'''
    _state.failing_discovery.add('/org/bluez/' + device_name)


#
# ProfileManager1 and Profile1
#

@dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='osa{sv}', out_signature='',
                     sender_keyword='sender')
def RegisterProfile(_manager, profile, uuid, options, sender=None):
    _event(f'RegisterProfile {uuid} Role={options.get("Role", "")}')
    if uuid.lower() in _state.profiles:
        raise _error('AlreadyExists', 'Already Exists')
    _state.profiles[uuid.lower()] = (sender, profile)


@dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='o', out_signature='',
                     sender_keyword='sender')
def UnregisterProfile(_manager, profile, sender=None):
    _event('UnregisterProfile')
    for uuid, owner in list(_state.profiles.items()):
        if owner == (sender, profile):
            del _state.profiles[uuid]
            return
    raise _error('DoesNotExist', 'Does Not Exist')


def _profile_call(owner, method, signature, args, on_reply, on_error):
    sender, profile = owner
    bus = mockobject.objects[MAIN_OBJ].connection
    bus.call_async(sender, profile, PROFILE_IFACE, method, signature, args,
                   reply_handler=on_reply, error_handler=on_error)


#
# Device1
#

@dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                     async_callbacks=('ok', 'fail'))
def ConnectProfile(device, uuid, ok, fail):
    _event(f'ConnectProfile {_node(device.path)} {uuid}')
    if _state.connect_failures > 0:
        _state.connect_failures -= 1
        fail(_error(_state.connect_error, 'Input/output error'))
        return
    if _state.connect_delay_ms > 0:
        GLib.timeout_add(_state.connect_delay_ms, lambda: _connect(device, uuid, ok, fail))
    else:
        _connect(device, uuid, ok, fail)


def _connect(device, uuid, ok, fail):
    if device.path in _state.links:
        # BlueZ still holds this link: it answers at once and hands nothing over.
        ok()
        return False
    owner = _state.profiles.get(uuid.lower())
    if owner is None:
        fail(_error(_state.unregistered_error, 'No profile registered for ' + uuid))
        return False
    if not _state.meter_command:
        fail(_error('Failed', 'no meter command set'))
        return False
    ours, meters = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    ours.setblocking(False)
    meter = subprocess.Popen(_state.meter_command + ['--fd', str(meters.fileno())],
                             pass_fds=[meters.fileno()], preexec_fn=_die_with_parent)
    meters.close()
    _reap(meter)
    link = _Link(device.path, ours, meter)
    _state.links[device.path] = link

    def delivered():
        _event(f'NewConnection {_node(device.path)}')
        ok()

    def refused(error):
        link.close()
        fail(_error('Failed', f'NewConnection failed: {error}'))

    _profile_call(owner, 'NewConnection', 'oha{sv}',
                  (dbus.ObjectPath(device.path), dbus.types.UnixFd(ours.fileno()), {}),
                  delivered, refused)
    return False


@dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                     async_callbacks=('ok', 'fail'))
def DisconnectProfile(device, uuid, ok, fail):
    _event(f'DisconnectProfile {_node(device.path)} {uuid}')
    link = _state.links.get(device.path)
    owner = _state.profiles.get(uuid.lower())
    if link is None or owner is None:
        fail(_error('NotConnected', 'Not Connected'))
        return

    def finish(*_):
        _event(f'RequestDisconnection {_node(device.path)}')
        link.close()
        ok()

    _profile_call(owner, 'RequestDisconnection', 'o', (dbus.ObjectPath(device.path),),
                  finish, finish)


def _device_path(adapter_path, address):
    return adapter_path + '/dev_' + address.replace(':', '_').upper()


def _add_device(root, adapter_device_name, address, name):
    path = bluez5.AddDevice(root, adapter_device_name, address, name or address)
    device = mockobject.objects[path]
    device.methods[DEVICE_IFACE]['ConnectProfile'] = ('s', '', '', ConnectProfile)
    device.methods[DEVICE_IFACE]['DisconnectProfile'] = ('s', '', '', DisconnectProfile)
    if not name:
        # BlueZ leaves Name out until the device told it, and makes an Alias of the address.
        del device.props[DEVICE_IFACE]['Name']
        device.props[DEVICE_IFACE]['Alias'] = dbus.String(address.replace(':', '-'),
                                                          variant_level=1)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(self, adapter_device_name, address, name):
    '''Adds a device that BlueZ knows already (as if remembered or seen before); an empty
    name leaves the Name property out. Returns its object path.'''
    return _add_device(self, adapter_device_name, address, name)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def AddInquiryDevice(_self, adapter_device_name, address, name):
    '''A device that appears only once an inquiry ran on this adapter.'''
    _state.inquiry_devices.setdefault('/org/bluez/' + adapter_device_name, []).append(
        (address, name))


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetMeterCommand(_self, argv):
    '''The command that serves each connection; "--fd N" is appended.'''
    _state.meter_command = [str(arg) for arg in argv]


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')
def SetConnectFailures(_self, count, error):
    _state.connect_failures = int(count)
    _state.connect_error = str(error)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetConnectDelay(_self, seconds):
    _state.connect_delay_ms = int(seconds * 1000)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def CloseMeter(_self, device_path):
    '''The meter of this device's link closes its end (as when it is switched off).'''
    link = _state.links.get(str(device_path))
    if link is None:
        raise _error('NotConnected', 'Not Connected')
    link.meter.terminate()


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Restart(_self):
    '''bluetoothd restarts (crash, package update, systemctl restart bluetooth).'''
    _event('Restart')
    _state.profiles.clear()  # without Release: the old process is gone
    for link in list(_state.links.values()):
        link.forget()
    old = mockobject.objects[MAIN_OBJ].connection
    bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    # The name leaves the bus with the old process and comes back with the new one: two
    # NameOwnerChanged, the second with a new unique name. The answer to this call still
    # goes out on the old connection, which stays open but holds nothing.
    old.release_name(BUS_NAME)
    name = dbus.service.BusName(BUS_NAME, bus, allow_replacement=True, replace_existing=True,
                                do_not_queue=True)
    _state.bus_names.append(name)
    for path, obj in mockobject.objects.items():
        obj.remove_from_connection()
        obj._connection = None  # dbus-python keeps it after the removal, and refuses a new one
        obj.add_to_connection(bus, path)
        obj.bus_name = name


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def ForgetProfiles(_self, error):
    '''BlueZ drops every registration without Release and without leaving the bus.'''
    _event('ForgetProfiles')
    _state.profiles.clear()
    _state.unregistered_error = str(error)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='so')
def GetProfileOwner(_self, uuid):
    '''The bus name and object path that registered the profile, for tests that call it.'''
    sender, path = _state.profiles[uuid.lower()]
    return sender, path


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetEvents(_self):
    return dbus.Array(_state.events, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearEvents(_self):
    _state.events.clear()


def load(mock, parameters):
    bluez5.load(mock, parameters)
    manager = mockobject.objects['/org/bluez']
    manager.methods[PROFILE_MANAGER_IFACE]['RegisterProfile'] = (
        'osa{sv}', '', '', RegisterProfile)
    manager.methods[PROFILE_MANAGER_IFACE]['UnregisterProfile'] = (
        'o', '', '', UnregisterProfile)
    # Like BlueZ, forget the profiles of a client that left the bus (ended, crashed, killed).
    def name_owner_changed(name, _old, new):
        if new == '':
            for uuid, (sender, _path) in list(_state.profiles.items()):
                if sender == name:
                    del _state.profiles[uuid]
    mock.connection.add_signal_receiver(
        name_owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
        '/org/freedesktop/DBus')
