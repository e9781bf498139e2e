'''Fake BlueZ for the tests and the demo: the fake itself, which the one launcher
(tests/support/fakebluez.h: the tests' FakeBluez and the demo's mmp-fakebluez) starts on a
private bus and sets up through the mock calls below.

python-dbusmock's bluez5 template, extended with what finding, pairing and connecting to the
meter needs of BlueZ, each behaviour as bluetoothd 5.66 has it (the comments name the function
of bluetoothd's sources it follows):

- ProfileManager1: RegisterProfile answers AlreadyExists only to the same sender and path, and
  NotPermitted "UUID already registered" when another registration holds the UUID. A profile
  goes with its owner leaving the bus; its links' copies are closed.
- Device1.ConnectProfile hands the caller's profile the connection as BlueZ does: a socket pair,
  one end (non-blocking, like BlueZ's RFCOMM socket) to Profile1.NewConnection, the other end
  served by the virtual meter (SetMeterCommand; it is run with "--fd N" appended). BlueZ keeps
  its own copy of the socket until DisconnectProfile, until the link hangs up or until the
  profile goes; then it closes that copy only. Its errors are bluetoothd's: InProgress
  "br-connection-busy", NotReady "br-connection-adapter-not-powered", NotAvailable
  "br-connection-profile-unavailable" (no Serial Port record: SetNoSerialPort, or no profile
  registered; the device's UUIDs tell the two apart), Failed "br-connection-page-timeout" (a
  meter that is off: SetMeterOff, after the page timeout), Failed "br-connection-unknown"
  (pairing failed), Failed "br-connection-refused" (NewConnection refused), and every other
  Failed "br-connection-*" of btd_error_bredr_conn_from_errno() from the errno the kernel's
  connection fails with (SetConnectError), "br-connection-canceled" and
  "br-connection-sdp-search" included. The service discovery sets the device's UUIDs.
- Device1.DisconnectProfile calls Profile1.RequestDisconnection and then closes BlueZ's copy;
  with nothing connected it succeeds at once.
- AgentManager1 with bluetoothd's default-agent queue; Device1.Pair asks the caller's own agent,
  else the default one, for the PIN of a device that wants one (SetPin); ConnectProfile on such
  an unpaired device asks the default agent only. A device without a PIN pairs "just works".
  Pair answers only after the service discovery that follows the pairing. SetPairStatus ends
  the kernel's pairing with a MGMT status, which new_authentication_return() names
  (AuthenticationTimeout, AuthenticationCanceled, AuthenticationRejected, ...), or pairs
  without a stored key and drops the link meanwhile: Failed "Not paired".
  Devices that pair by Secure Simple Pairing (SetSsp) make bluetoothd call RequestConfirmation,
  RequestPasskey or DisplayPasskey, and one whose PIN bluetoothd shows (SetDisplayedPin)
  DisplayPinCode. An agent gets REQUEST_TIMEOUT (60 s, SetAgentTimeout) for its answer; then
  the pairing fails as with a wrong PIN (AuthenticationFailed) and the agent is not told,
  except after RequestConfirmation, which is followed by Cancel. A link that drops while the
  agent is asked (SetLinkLossDuringQuestion) sends Cancel to the agent and fails the Pair with
  AuthenticationCanceled. Device1.CancelPairing.
- Discovery per client, as the kernel's inquiry (10.24 s) and remote name requests (1.28 s
  each) run: devices added with AddInquiryDevice appear once an inquiry runs on their adapter,
  with their name; those added with AddLateNameDevice appear without Name and get it only after
  the full inquiry and their name request. A device's name is asked once per discovery session;
  a request that fails (FailNameRequests: the device does not answer its page) is not made again
  for RemoteNameRequestRetryDelay (300 s), also across sessions and after the device object went
  (the failure is kept in bluetoothd's cache folder). Devices found by the inquiry and neither
  paired nor connected disappear TemporaryTimeout (30 s) after discovery stops.
  SetDiscoveryTimings, SetPageTimeout, SetAgentTimeout and SetNameRetryDelay shorten the times
  for tests.
- Pairings: Adapter1.RemoveDevice forgets a device and its bond. A meter that lost its link key
  (SetKeyLost: reset, or paired with another PC) while this PC keeps its own: ConnectProfile
  answers Failed "br-connection-refused", Pair AlreadyExists; a pairing made anew after
  RemoveDevice mends it. Device1.CancelPairing without a pairing under way drops the kernel's
  link key, and bluetoothd goes on saying Paired.
- Adapters log what the search does with them (GetEvents): the discoverable switch, the
  discovery filter, the start and stop of each inquiry. Powered set to false through
  Properties.Set drops the adapter's links and stops its discovery.
- Failure switches: SetConnectFailures(n, error) makes the next n ConnectProfile calls fail
  with org.bluez.Error.<error>, SetConnectDelay(seconds) delays their answer,
  FailDiscovery(adapter) makes StartDiscovery fail there, RefuseDiscovery(adapter, n) has the
  kernel refuse the next n starts (InProgress, as for a discovery of the caller's own), CloseMeter(device) makes the meter
  close its end. A BlueZ that hangs is this process stopped (SIGSTOP) by the test.
- BlueZ's life: SIGTERM is a clean stop (adapters powered off, then Release to the profiles and
  agents, then the name goes). Restart() is bluetoothd restarting after a crash: it forgets the
  registered profiles and agents without calling Release, and the same objects come back on a
  new connection, under a new unique bus name. ForgetProfiles(error) drops the registrations
  alone, on the same connection, and makes ConnectProfile of an unregistered UUID answer
  org.bluez.Error.<error> (by default NotAvailable, as BlueZ does).

The log of calls (GetEvents) is what tests assert on: "RegisterProfile UUID Role=R",
"ConnectProfile dev_X UUID", "NewConnection dev_X", "DisconnectProfile dev_X UUID",
"RequestDisconnection dev_X", "RegisterAgent PATH CAPABILITY", "UnregisterAgent PATH",
"RequestDefaultAgent PATH", "Pair dev_X", "CancelPairing dev_X", "RequestPinCode dev_X PATH",
"RequestPasskey dev_X PATH", "RequestConfirmation dev_X PATH PASSKEY", "DisplayPasskey dev_X
PATH PASSKEY ENTERED", "DisplayPinCode dev_X PATH PIN", "AgentTimeout PATH", "LinkLost dev_X",
"Cancel PATH", "StartDiscovery hciN", "StopDiscovery hciN", "Set hciN NAME VALUE", ...
'''

import ctypes
import os
import signal
import socket
import subprocess

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
PROFILE_MANAGER_IFACE = bluez5.PROFILE_MANAGER_IFACE
AGENT_MANAGER_IFACE = bluez5.AGENT_MANAGER_IFACE
PROFILE_IFACE = 'org.bluez.Profile1'
AGENT_IFACE = 'org.bluez.Agent1'
MANAGER_PATH = '/org/bluez'

SERIAL_PORT = '00001101-0000-1000-8000-00805f9b34fb'

# bluetoothd restarts a finished discovery after IDLE_DISCOV_TIMEOUT (src/adapter.c).
IDLE_DISCOVERY_SECONDS = 5
# parse_io_capability() in src/agent.c: "" is KeyboardDisplay.
AGENT_CAPABILITIES = ('', 'DisplayOnly', 'DisplayYesNo', 'KeyboardOnly', 'NoInputNoOutput',
                      'KeyboardDisplay')


class _Timings:
    def __init__(self):
        # The kernel's BR/EDR inquiry: DISCOV_BREDR_INQUIRY_LEN 0x08 x 1.28 s.
        self.inquiry = 10.24
        # One remote name request pages the device: one that listens with the default page
        # scan interval (R1, 1.28 s) answers within that, and the name exchange after it takes
        # a few milliseconds.
        self.name_request = 1.28
        # DEFAULT_TEMPORARY_TIMEOUT in src/main.c (main.conf's TemporaryTimeout).
        self.temporary = 30.0
        # The controller's default page timeout: 0x2000 slots of 0.625 ms.
        self.page = 5.12
        # REQUEST_TIMEOUT in src/agent.c.
        self.agent = 60.0
        # One SDP search of a device that is connected already (device_browse_sdp()).
        self.service_discovery = 0.1
        # DEFAULT_NAME_REQUEST_RETRY_DELAY in src/main.c (main.conf's
        # RemoteNameRequestRetryDelay): how long after a failed remote name request
        # device_is_name_resolve_allowed() in src/device.c says no.
        self.name_retry = 300.0


class _Profile:
    '''An external profile (struct ext_profile in src/profile.c).'''

    def __init__(self, owner, path, uuid, remote_uuid):
        self.owner = owner
        self.path = path
        self.uuid = uuid  # the local UUID, as registered
        self.remote_uuid = remote_uuid


class _Agent:
    '''struct agent in src/agent.c: one per bus client.'''

    def __init__(self, owner, path, capability):
        self.owner = owner
        self.path = path
        self.capability = capability
        self.request = None  # the one pending call: an agent serves one request at a time
        self.request_auth = None  # the _Auth that request serves


class _Meter:
    '''What the physical device is like, whatever BlueZ knows of it.'''

    def __init__(self):
        self.pin = None  # None or '': pairs "just works"; else legacy pairing with this PIN
        # Legacy pairing with a PIN that bluetoothd's PIN plugin picks and has shown (a
        # keyboard's, autopair's rule): the meter's user types the PIN shown.
        self.displayed_pin = None
        # Secure Simple Pairing: the meter's IO capability (DisplayYesNo, DisplayOnly,
        # KeyboardOnly; NoInputNoOutput pairs "just works") and the pairing's passkey.
        self.ssp = None
        self.passkey = 0
        self.typing = 0.0  # how long the meter's user takes to type what the PC shows
        self.link_loss = None  # seconds into the agent's question after which the link drops
        self.off = False
        self.no_serial_port = False
        # How the kernel's connection to it fails (an errno name, or one of bluetoothd's own
        # steps: 'canceled', 'sdp-search'); None: it does not.
        self.connect_error = None
        # How the kernel's pairing with it ends (a MGMT_STATUS_* name, or 'not-kept': paired
        # without a stored key, and the link drops during the service discovery); None: as its
        # PIN decides.
        self.pair_status = None
        # The meter no longer has the link key this PC keeps for it (reset, or paired with
        # another PC); a new pairing gives both a new one.
        self.key_lost = False
        self.failing_names = 0  # name requests that are still to fail


class _DeviceState:
    '''bluetoothd's state of one device object (struct btd_device in src/device.c).'''

    def __init__(self, temporary):
        self.temporary = temporary
        self.temporary_timer = None
        self.connecting = False  # dev->connect: a ConnectProfile being answered
        self.disconnecting = False  # dev->disconnect
        self.bonding = None  # dev->bonding: a Pair being answered
        self.svc_resolved = False
        # The kernel dropped its link key (MGMT_OP_UNPAIR_DEVICE) without bluetoothd learning
        # of it: Paired stays true, and the next connection pairs anew.
        self.kernel_key_dropped = False


class _Bonding:
    def __init__(self, ok, fail, agent):
        self.ok = ok
        self.fail = fail
        self.agent = agent
        self.timer = None
        self.auth = None  # the _Auth of the pairing


class _Discovery:
    '''One adapter's discovery: its clients and the kernel's inquiry and name requests.'''

    def __init__(self):
        self.clients = set()
        self.timer = None
        self.names = []  # device paths whose name request is still to come
        # adapter->discovery_found in src/adapter.c: the devices this session has seen, whose
        # name was confirmed to the kernel (or not) once; emptied by discovery_cleanup().
        self.found = set()


class _State:
    def __init__(self):
        self.events = []
        self.profiles = []  # of _Profile, in the order of registration
        self.links = {}  # device path -> _Link
        self.agents = {}  # owner -> _Agent
        self.default_agents = []  # the queue of src/agent.c: its head is the default agent
        self.meter_command = []
        self.connect_failures = 0
        self.connect_error = 'Failed'
        self.unregistered_error = 'NotAvailable'
        self.bus_names = []  # of every connection this BlueZ ever had: never released by GC
        self.connect_delay_ms = 0
        self.failing_discovery = set()  # adapter paths
        self.discovery_refusals = {}  # adapter path -> how many more starts the kernel refuses
        self.inquiry_devices = {}  # adapter path -> [(address, name, name comes late)]
        self.meters = {}  # device path -> _Meter
        self.discoveries = {}  # adapter path -> _Discovery
        self.name_cache = {}  # (adapter path, address) -> name, as bluetoothd's cache folder
        # (adapter path, address) -> monotonic time of the last failed name request: the
        # cache file's [NameResolving] FailedTime (device_store_cached_name_resolve()).
        self.name_failed = {}
        self.timings = _Timings()
        self.stopping = False


_state = _State()


def _node(path):
    return str(path).rsplit('/', 1)[-1]


def _event(text):
    _state.events.append(text)


def _error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


# btd_error_bredr_conn_from_errno() in src/error.c: the text of a failed BR/EDR connection, by
# the errno the kernel's socket failed with (bt_to_errno() turns the HCI status into it:
# Page Timeout EHOSTDOWN, Connection Timeout and LMP Response Timeout ETIMEDOUT, Rejected
# Limited Resources/Security/Personal ECONNREFUSED, Remote User Terminated ECONNRESET,
# Connection Terminated By Local Host ECONNABORTED, Command Disallowed EBUSY, Connection Limit
# Exceeded EMLINK, Unknown LMP PDU EPROTO, Unsupported (Remote) Feature EOPNOTSUPP and
# EPROTONOSUPPORT, Authentication Failure EACCES, PIN or Key Missing EBADE, ...).
_BREDR_CONN_FROM_ERRNO = {
    'EALREADY': 'br-connection-already-connected',
    'EISCONN': 'br-connection-already-connected',
    'EHOSTDOWN': 'br-connection-page-timeout',
    'ENOPROTOOPT': 'br-connection-profile-unavailable',
    'EIO': 'br-connection-create-socket',
    'EINVAL': 'br-connection-invalid-argument',
    'EHOSTUNREACH': 'br-connection-adapter-not-powered',
    'EOPNOTSUPP': 'br-connection-not-supported',
    'EPROTONOSUPPORT': 'br-connection-not-supported',
    'EBADFD': 'br-connection-bad-socket',
    'ENOMEM': 'br-connection-memory-allocation',
    'EBUSY': 'br-connection-busy',
    'EMLINK': 'br-connection-concurrent-connection-limit',
    'ETIMEDOUT': 'br-connection-timeout',
    'ECONNREFUSED': 'br-connection-refused',
    'ECONNRESET': 'br-connection-aborted-by-remote',
    'ECONNABORTED': 'br-connection-aborted-by-local',
    'EPROTO': 'br-connection-lmp-protocol-error',
}


def _bredr_conn_from_errno(name):
    return _BREDR_CONN_FROM_ERRNO.get(name, 'br-connection-unknown')


# new_authentication_return() in src/device.c: the D-Bus error of a pairing that ended with
# this MGMT status (the kernel's mgmt_status() of the HCI status: Page Timeout CONNECT_FAILED;
# Connection Timeout, Host Timeout, LMP Response Timeout TIMEOUT; Command Disallowed and
# Repeated Attempts BUSY; Rejected Security/Personal and Pairing Not Allowed REJECTED; Remote
# User Terminated, Remote Power Off, Connection Terminated DISCONNECTED; Memory Full and
# Limited Resources NO_RESOURCES; Authentication Failure and PIN or Key Missing AUTH_FAILED).
_AUTHENTICATION_RETURN = {
    'CONNECT_FAILED': ('ConnectionAttemptFailed', 'Page Timeout'),
    'TIMEOUT': ('AuthenticationTimeout', 'Authentication Timeout'),
    'BUSY': ('AuthenticationRejected', 'Authentication Rejected'),
    'REJECTED': ('AuthenticationRejected', 'Authentication Rejected'),
    'CANCELLED': ('AuthenticationCanceled', 'Authentication Canceled'),
    'NO_RESOURCES': ('AuthenticationCanceled', 'Authentication Canceled'),
    'DISCONNECTED': ('AuthenticationCanceled', 'Authentication Canceled'),
    'ALREADY_PAIRED': ('AlreadyExists', 'Already Paired'),
}


def _authentication_return(status):
    return _AUTHENTICATION_RETURN.get(status, ('AuthenticationFailed', 'Authentication Failed'))


def _ms(seconds):
    return max(0, int(seconds * 1000))


def _bus():
    return mockobject.objects[MAIN_OBJ].connection


def _die_with_parent():
    # A meter must not outlive the fake: it would keep waiting on its end.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _name2string(uuid):
    '''bt_name2string() in src/uuid-helper.c: a 128-bit UUID stays as it was written; the
    service names and 16-bit numbers BlueZ knows become the full UUID in lower case.'''
    text = str(uuid)
    if len(text) == 36 and text.count('-') == 4:
        return text
    if text.lower() in ('spp', 'serial'):
        return SERIAL_PORT
    try:
        return f'{int(text, 16):08x}-0000-1000-8000-00805f9b34fb'
    except ValueError:
        return None


def _meter(device_path):
    return _state.meters.setdefault(str(device_path), _Meter())


def _device_state(device):
    if not hasattr(device, 'bluez_state'):
        device.bluez_state = _DeviceState(temporary=False)
    return device.bluez_state


def _powered(adapter_path):
    adapter = mockobject.objects.get(str(adapter_path))
    return adapter is not None and bool(adapter.props[ADAPTER_IFACE].get('Powered', False))


def _adapter_of(device):
    return str(device.props[DEVICE_IFACE]['Adapter'])


class _Link:
    '''BlueZ's side of one connection (struct ext_io in src/profile.c): its copy of the socket
    it handed over, and the meter.'''

    def __init__(self, device_path, profile, sock, meter):
        self.device_path = device_path
        self.profile = profile
        self.sock = sock
        self.meter = meter
        self.connected = False  # NewConnection answered
        # ext_io_disconnected(): BlueZ notices a hang-up on its copy (the meter or the client
        # shut the link down) and forgets the connection.
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.IO_HUP | GLib.IO_ERR, self._hung_up)

    def _hung_up(self, *_):
        self.watch = None
        self.close_copy()
        return False

    def close_copy(self):
        '''ext_io_destroy(): g_io_channel_shutdown() closes BlueZ's descriptor, not the socket:
        the link lives on while the client holds its copy.'''
        self._drop(shut_down=False)

    def drop(self):
        '''The link itself is lost (the radio went off): every copy sees the hang-up.'''
        self._drop(shut_down=True)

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


def _send_no_reply(owner, path, interface, method, signature='', args=()):
    message = dbus.lowlevel.MethodCallMessage(owner, path, interface, method)
    if signature:
        message.append(*args, signature=signature)
    message.set_no_reply(True)
    _bus().send_message(message)


def _emit_removed(path, interface):
    mockobject.objects[MAIN_OBJ].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                            [dbus.ObjectPath(path), [interface]])


def _update(obj, interface, properties):
    '''Sets the properties, also those the object did not have (a Name learnt late), and says
    so with PropertiesChanged.'''
    for name, value in properties.items():
        obj.props.setdefault(interface, {})[name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, dbus.Dictionary(properties, signature='sv'),
                    dbus.Array([], signature='s')])


#
# Adapter1
#

@dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='')
def SetDiscoveryFilter(adapter, discovery_filter):
    adapter.props[ADAPTER_IFACE]['DiscoveryFilter'] = discovery_filter
    _event(f'SetDiscoveryFilter {_node(adapter.path)} '
           f'Transport={discovery_filter.get("Transport", "")}')


def _discovery(adapter_path):
    return _state.discoveries.setdefault(str(adapter_path), _Discovery())


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StartDiscovery(adapter, sender=None):
    _event(f'StartDiscovery {_node(adapter.path)}')
    # start_discovery() in src/adapter.c: refused on a powered-off adapter, and once per
    # client; the kernel's discovery is shared by all clients.
    if not _powered(adapter.path) or adapter.path in _state.failing_discovery:
        raise _error('NotReady', 'Resource Not Ready')
    discovery = _discovery(adapter.path)
    if sender in discovery.clients:
        raise _error('InProgress', 'Operation already in progress')
    # start_discovery_complete() -> discovery_complete(): the kernel refused to start its
    # discovery (MGMT_STATUS_BUSY: another inquiry, a periodic inquiry, a pairing under way)
    # and btd_error_busy() says so with the same words as above; discovery_remove() forgets the
    # client, and Discovering stays as it was.
    refusals = _state.discovery_refusals.get(adapter.path, 0)
    if refusals > 0 and not discovery.clients:
        _state.discovery_refusals[adapter.path] = refusals - 1
        raise _error('InProgress', 'Operation already in progress')
    discovery.clients.add(sender)
    if len(discovery.clients) == 1:
        _update(adapter, ADAPTER_IFACE,
                                 {'Discovering': dbus.Boolean(True, variant_level=1)})
        _inquiry_round(adapter.path)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(adapter, sender=None):
    _event(f'StopDiscovery {_node(adapter.path)}')
    # stop_discovery() in src/adapter.c.
    if not _powered(adapter.path):
        raise _error('NotReady', 'Resource Not Ready')
    discovery = _discovery(adapter.path)
    if sender not in discovery.clients:
        raise _error('Failed', 'No discovery started')
    _remove_discovery_client(adapter.path, sender)


def _remove_discovery_client(adapter_path, client):
    '''discovery_remove() in src/adapter.c: the kernel's discovery stops with the last client,
    and with it the inquiry and name requests under way.'''
    discovery = _discovery(adapter_path)
    discovery.clients.discard(client)
    if discovery.clients:
        return
    _stop_kernel_discovery(adapter_path)
    adapter = mockobject.objects.get(adapter_path)
    if adapter is not None:
        _update(adapter, ADAPTER_IFACE,
                                 {'Discovering': dbus.Boolean(False, variant_level=1)})


def _stop_kernel_discovery(adapter_path):
    discovery = _discovery(adapter_path)
    discovery.clients.clear()
    if discovery.timer is not None:
        GLib.source_remove(discovery.timer)
        discovery.timer = None
    discovery.names = []
    discovery.found.clear()
    # device_update_last_seen() restarts a temporary device's timer each time an inquiry
    # result names it; a device in range answers all through the inquiry, so its last
    # sighting is when discovery stops.
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(adapter_path + '/') and DEVICE_IFACE in obj.props:
            _start_temporary_timer(obj)


def _inquiry_round(adapter_path):
    '''One round of the kernel's discovery: the inquiry finds the devices in range
    (btd_adapter_device_found() in src/adapter.c makes objects of new ones, named when their
    extended inquiry response or bluetoothd's cache names them), then the remote name requests
    of those still without a name, one after another; bluetoothd starts the next round
    IDLE_DISCOV_TIMEOUT later (discovering_callback()).'''
    discovery = _discovery(adapter_path)
    discovery.timer = None
    root = mockobject.objects[MAIN_OBJ]
    discovery.names = []
    for address, name, late in _state.inquiry_devices.get(adapter_path, []):
        path = _device_path(adapter_path, address)
        if _meter(path).off:
            continue  # a meter that is off answers no inquiry
        if path not in mockobject.objects:
            known = _state.name_cache.get((adapter_path, address)) if late else name
            _add_device(root, _node(adapter_path), address, known or '', temporary=True)
        device = mockobject.objects[path]
        _cancel_temporary_timer(device)
        # btd_adapter_update_found_device(): a device this session has seen already is not
        # confirmed again, and the kernel asks only the names bluetoothd confirmed unknown:
        # one name request per device and session, none while one failed recently.
        if path in discovery.found:
            continue
        discovery.found.add(path)
        if (late and 'Name' not in device.props[DEVICE_IFACE]
                and _name_resolve_allowed(adapter_path, address)):
            discovery.names.append((path, name))
    discovery.timer = GLib.timeout_add(_ms(_state.timings.inquiry), _next_name_request,
                                       adapter_path)
    return False


def _name_resolve_allowed(adapter_path, address):
    '''device_is_name_resolve_allowed() in src/device.c.'''
    failed = _state.name_failed.get((adapter_path, address))
    return failed is None or GLib.get_monotonic_time() / 1e6 >= failed + _state.timings.name_retry


def _next_name_request(adapter_path):
    discovery = _discovery(adapter_path)
    if discovery.names:
        path, name = discovery.names.pop(0)
        meter = _meter(path)
        if meter.failing_names > 0:
            # The device does not answer the page of its name request: the kernel gives up
            # after the page timeout and reports the device again with
            # MGMT_DEV_FOUND_NAME_REQUEST_FAILED.
            meter.failing_names -= 1
            discovery.timer = GLib.timeout_add(_ms(_state.timings.page), _name_failed,
                                               adapter_path, path)
            return False
        discovery.timer = GLib.timeout_add(_ms(_state.timings.name_request), _name_received,
                                           adapter_path, path, name)
    else:
        discovery.timer = GLib.timeout_add(_ms(IDLE_DISCOVERY_SECONDS), _inquiry_round,
                                           adapter_path)
    return False


def _name_failed(adapter_path, path):
    '''device_name_resolve_fail() in src/device.c, from btd_adapter_update_found_device(): the
    failure's time is kept, in the cache folder, beyond this device object.'''
    device = mockobject.objects.get(path)
    if device is not None:
        address = str(device.props[DEVICE_IFACE]['Address'])
        _state.name_failed[(adapter_path, address)] = GLib.get_monotonic_time() / 1e6
        _event(f'NameRequestFailed {_node(path)}')
    return _next_name_request(adapter_path)


def _name_received(adapter_path, path, name):
    '''btd_device_device_set_name() in src/device.c: Name changes, and Alias with it while the
    user gave none; device_store_cached_name() keeps it for the next time the device is found.'''
    device = mockobject.objects.get(path)
    if device is not None:
        address = str(device.props[DEVICE_IFACE]['Address'])
        _state.name_cache[(adapter_path, address)] = name
        _update(device, DEVICE_IFACE, {
            'Name': dbus.String(name, variant_level=1),
            'Alias': dbus.String(name, variant_level=1),
        })
    return _next_name_request(adapter_path)


def _power_off(adapter):
    '''adapter_stop() in src/adapter.c, when the kernel reports the adapter powered off: the
    discovery clients are dropped, the links go down with the radio.'''
    _update(adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(False, variant_level=1)})
    discovery = _discovery(adapter.path)
    was_discovering = bool(discovery.clients)
    _stop_kernel_discovery(adapter.path)
    if was_discovering:
        _update(adapter, ADAPTER_IFACE,
                                 {'Discovering': dbus.Boolean(False, variant_level=1)})
    for link in list(_state.links.values()):
        if link.device_path.startswith(adapter.path + '/'):
            link.drop()


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def SetAdapterProperty(adapter, interface, name, value):
    _event(f'Set {_node(adapter.path)} {name} {value}')
    if interface == ADAPTER_IFACE and name == 'Powered':
        # property_set_mode() in src/adapter.c; the kernel's new settings then reach
        # settings_changed().
        if bool(value) == _powered(adapter.path):
            return
        if bool(value):
            _update(adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(True,
                                                                           variant_level=1)})
        else:
            _power_off(adapter)
        return
    mockobject.DBusMockObject.Set(adapter, interface, name, value)


@dbus.service.method(ADAPTER_IFACE, in_signature='o', out_signature='',
                     async_callbacks=('ok', 'fail'))
def RemoveDevice(adapter, path, ok, fail):
    _event(f'RemoveDevice {_node(adapter.path)} {_node(path)}')
    # remove_device() in src/adapter.c.
    device = mockobject.objects.get(str(path))
    if (device is None or DEVICE_IFACE not in device.props
            or _adapter_of(device) != adapter.path):
        fail(_error('DoesNotExist', 'Does Not Exist'))
        return
    if not _powered(adapter.path):
        fail(_error('NotReady', 'Resource Not Ready'))
        return
    # A connected device is disconnected first
    # (device_request_disconnect()) and removed once it is; btd_adapter_remove_device() ->
    # device_remove_stored() forgets the bond (the kernel's link key too), while the cache
    # folder keeps the name and a failed name request's time.
    link = _state.links.get(device.path)
    if link is not None:
        link.drop()
    _discovery(adapter.path).found.discard(device.path)
    _remove_device(device)
    ok()


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddAdapter(self, device_name, system_name):
    '''Adds an adapter (bluez5's AddAdapter) that logs what the search does with it.'''
    path = bluez5.AddAdapter(self, device_name, system_name)
    adapter = mockobject.objects[path]
    for name, function in (('StartDiscovery', StartDiscovery), ('StopDiscovery', StopDiscovery),
                           ('SetDiscoveryFilter', SetDiscoveryFilter)):
        adapter.methods[ADAPTER_IFACE][name] = ('', '', '', function)
    adapter.methods[ADAPTER_IFACE]['RemoveDevice'] = ('o', '', '', RemoveDevice)
    adapter.methods.setdefault(dbus.PROPERTIES_IFACE, {})['Set'] = (
        'ssv', '', '', SetAdapterProperty)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def FailDiscovery(_self, device_name):
    '''StartDiscovery on this adapter fails from now on.'''
    _state.failing_discovery.add('/org/bluez/' + device_name)


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def RefuseDiscovery(_self, device_name, count):
    '''The kernel refuses the next count starts of discovery on this adapter (busy).'''
    _state.discovery_refusals['/org/bluez/' + device_name] = int(count)


#
# ProfileManager1 and Profile1
#

def _find_profile(owner, path):
    '''find_ext_profile() in src/profile.c.'''
    for profile in _state.profiles:
        if profile.owner == owner and profile.path == str(path):
            return profile
    return None


def _profile_for_remote(uuid):
    '''find_connectable_service() in src/device.c, after bt_name2string() of the argument: the
    profile whose remote UUID this is, in any case.'''
    wanted = _name2string(uuid)
    for profile in _state.profiles:
        if wanted is not None and profile.remote_uuid.lower() == wanted.lower():
            return profile
    return None


@dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='osa{sv}', out_signature='',
                     sender_keyword='sender')
def RegisterProfile(_manager, profile, uuid, options, sender=None):
    _event(f'RegisterProfile {uuid} Role={options.get("Role", "")}')
    # register_profile() in src/profile.c: AlreadyExists for the same sender and path only;
    # btd_profile_find_uuid() compares the UUID as written with each registration's.
    if _find_profile(sender, profile) is not None:
        raise _error('AlreadyExists', 'Already Exists')
    if any(p.uuid == str(uuid) for p in _state.profiles):
        raise _error('NotPermitted', 'UUID already registered')
    local = _name2string(uuid)
    if local is None:
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    service = _name2string(options['Service']) if 'Service' in options else None
    # create_ext(): the local UUID is the Service's when one is given.
    _state.profiles.append(_Profile(sender, str(profile), service or local, service or local))


@dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='o', out_signature='',
                     sender_keyword='sender')
def UnregisterProfile(_manager, profile, sender=None):
    _event('UnregisterProfile')
    # unregister_profile() in src/profile.c: without Release.
    found = _find_profile(sender, profile)
    if found is None:
        raise _error('DoesNotExist', 'Does Not Exist')
    _remove_profile(found)


def _remove_profile(profile):
    '''remove_ext() in src/profile.c: its connections' ext_io_destroy() closes BlueZ's copies.'''
    _state.profiles.remove(profile)
    for link in list(_state.links.values()):
        if link.profile is profile:
            link.close_copy()


def _profile_call(profile, method, signature, args, on_reply, on_error):
    _bus().call_async(profile.owner, profile.path, PROFILE_IFACE, method, signature, args,
                      reply_handler=on_reply, error_handler=on_error)


#
# AgentManager1 and Agent1
#

@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='os', out_signature='',
                     sender_keyword='sender')
def RegisterAgent(_manager, path, capability, sender=None):
    _event(f'RegisterAgent {path} {capability}')
    # register_agent() in src/agent.c: one agent per client.
    if sender in _state.agents:
        raise _error('AlreadyExists', 'Already Exists')
    if capability not in AGENT_CAPABILITIES:
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    agent = _Agent(sender, str(path), str(capability) or 'KeyboardDisplay')
    _state.agents[sender] = agent
    # agent_create(): the first agent is the default; later ones queue behind it.
    _state.default_agents.append(agent)


def _own_agent(sender, path):
    agent = _state.agents.get(sender)
    if agent is None or agent.path != str(path):
        raise _error('DoesNotExist', 'Does Not Exist')
    return agent


@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='',
                     sender_keyword='sender')
def UnregisterAgent(_manager, path, sender=None):
    _event(f'UnregisterAgent {path}')
    # unregister_agent() in src/agent.c goes through agent_disconnect(): without Release.
    _remove_agent(_own_agent(sender, path))


@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='',
                     sender_keyword='sender')
def RequestDefaultAgent(_manager, path, sender=None):
    _event(f'RequestDefaultAgent {path}')
    # request_default() -> add_default_agent() in src/agent.c: to the head of the queue.
    agent = _own_agent(sender, path)
    _state.default_agents.remove(agent)
    _state.default_agents.insert(0, agent)


def _remove_agent(agent):
    '''agent_disconnect() in src/agent.c: remove_default_agent() lets the next in the queue be
    the default.'''
    _state.agents.pop(agent.owner, None)
    if agent in _state.default_agents:
        _state.default_agents.remove(agent)


def _agent_get(owner):
    '''agent_get() in src/agent.c: the client's own agent, else the default one.'''
    if owner is not None and owner in _state.agents:
        return _state.agents[owner]
    return _state.default_agents[0] if _state.default_agents else None


class _Auth:
    '''struct authentication_req in src/device.c: one authentication of a device's link and
    its question to an agent; done(paired) once, never after it was aborted.'''

    def __init__(self, device, agent, done):
        self.device = device
        self.agent = agent
        self.done = done
        self.ended = False
        self.timers = set()

    def later(self, seconds, then):
        def fire():
            self.timers.discard(source)
            then()
            return False
        source = GLib.timeout_add(_ms(seconds), fire)
        self.timers.add(source)

    def _stop(self):
        self.ended = True
        for source in self.timers:
            GLib.source_remove(source)
        self.timers.clear()

    def end(self, paired):
        if self.ended:
            return
        self._stop()
        if paired:
            _set_paired(self.device)
        self.done(paired)

    def abort(self):
        '''device_cancel_authentication() in src/device.c: agent_cancel() tells the agent, when
        its question is still open, by Cancel; a DisplayPasskey holds no request, so nothing
        is said then. Nothing more is answered for this authentication.'''
        if self.ended:
            return
        self._stop()
        if self.agent is not None and self.agent.request_auth is self:
            _cancel_request(self.agent)


def _agent_request(auth, method, signature, args, replied, failed, cancel_on_no_reply=False):
    '''agent_request_pincode(), agent_request_passkey(), agent_request_confirmation() and
    agent_display_pincode() in src/agent.c: one request at a time per agent (-EBUSY: failed at
    once), each a call with REQUEST_TIMEOUT. replied(*values) with the agent's answer;
    failed() on its error or when it did not answer in time (DBUS_ERROR_NO_REPLY). On that
    time-out pincode_reply() and passkey_reply() only hand the error to the callback: the agent
    is never told (no Cancel). simple_agent_reply() (RequestConfirmation,
    RequestAuthorization, cancel_on_no_reply) calls agent_cancel() after the callback: that
    one does send Cancel.'''
    agent = auth.agent
    if agent.request is not None:
        failed()
        return
    shown = ' '.join(str(arg) for arg in args[1:])
    _event(f'{method} {_node(auth.device.path)} {agent.path}' + (f' {shown}' if shown else ''))

    def reply(*values):
        agent.request = None
        agent.request_auth = None
        replied(*values)

    def error(exception):
        timed_out = exception.get_dbus_name() == 'org.freedesktop.DBus.Error.NoReply'
        if timed_out:
            _event(f'AgentTimeout {agent.path}')
        if not (timed_out and cancel_on_no_reply):
            agent.request = None
            agent.request_auth = None
        failed()
        if timed_out and cancel_on_no_reply:
            _cancel_request(agent)

    agent.request = _bus().call_async(
        agent.owner, agent.path, AGENT_IFACE, method, signature, args, reply_handler=reply,
        error_handler=error, timeout=_state.timings.agent)
    agent.request_auth = auth


def _cancel_request(agent):
    '''agent_cancel() in src/agent.c: the pending call is dropped and the agent told.'''
    if agent.request is None:
        return
    agent.request.cancel()
    agent.request = None
    agent.request_auth = None
    _event(f'Cancel {agent.path}')
    _send_no_reply(agent.owner, agent.path, AGENT_IFACE, 'Cancel')


#
# Device1
#

def _set_paired(device):
    '''device_set_bonded() and device_set_paired() in src/device.c, when the kernel reports a
    new stored link key: the device is no longer temporary. The meter took the same new key.'''
    _set_temporary(device, False)
    _meter(device.path).key_lost = False
    _device_state(device).kernel_key_dropped = False
    # A meter that asked for no bonding leaves no key to store: paired, not bonded.
    if _meter(device.path).pair_status != 'not-kept':
        _update(device, DEVICE_IFACE, {'Bonded': dbus.Boolean(True, variant_level=1)})
    _update(device, DEVICE_IFACE, {'Paired': dbus.Boolean(True, variant_level=1)})


def _paired(device):
    return bool(device.props[DEVICE_IFACE].get('Paired', False))


def _authenticate(device, agent, done, bonding=None):
    '''Authentication of the link: done(True) once the device is paired, done(False) when the
    pairing failed. Returns the _Auth, or None when no agent is asked. What bluetoothd asks
    of the agent follows the device (the PC's agent being KeyboardDisplay, as ours and
    desktops' are):
    - legacy pairing: pin_code_request_callback() in src/adapter.c -> device_request_pincode()
      (RequestPinCode), or, with a PIN that a PIN plugin picked to be shown while bonding,
      device_notify_pincode() (DisplayPinCode);
    - Secure Simple Pairing (the kernel's choice from both IO capabilities):
      user_confirm_request_callback() -> device_confirm_passkey() (RequestConfirmation) for a
      meter with a display and yes/no; user_passkey_request_callback() ->
      device_request_passkey() (RequestPasskey) for a meter that shows a passkey;
      user_passkey_notify_callback() -> device_notify_passkey() (DisplayPasskey) for a meter
      with keys only. A meter without input or output pairs "just works": the kernel accepts it
      without asking bluetoothd, as device_confirm_passkey() auto-accepts a confirm_hint while
      bonding.
    Without an agent new_auth() fails and bluetoothd answers the kernel with a negative reply.'''
    meter = _meter(device.path)
    ssp = meter.ssp if meter.ssp != 'NoInputNoOutput' else None
    if not meter.pin and not meter.displayed_pin and ssp is None:
        _set_paired(device)
        done(True)
        return None
    if agent is None:
        done(False)
        return None
    auth = _Auth(device, agent, done)
    path = dbus.ObjectPath(device.path)

    def meter_types(then):
        auth.later(meter.typing, then)

    if meter.displayed_pin:
        if bonding is None:
            # Not bonding: pin_code_request_callback() hands the PIN to the kernel unshown,
            # and the meter's user cannot know it.
            meter_types(lambda: auth.end(False))
            return auth
        pin = meter.displayed_pin
        # display_pincode_cb() -> pincode_cb(): whatever the agent answered, even an error,
        # the PIN goes to the kernel, and the meter's user types it.
        typed = lambda *_: meter_types(lambda: auth.end(True))
        _agent_request(auth, 'DisplayPinCode', 'os', (path, dbus.String(pin)), typed, typed)
    elif meter.pin:
        # pincode_cb(): a PIN of 1 to 16 characters goes to the kernel; the agent's error or
        # its time-out is the negative reply, which fails the authentication.
        def pin_given(given):
            given = str(given)
            auth.end(1 <= len(given) <= 16 and given == meter.pin)
        _agent_request(auth, 'RequestPinCode', 'o', (path,), pin_given,
                       lambda: auth.end(False))
    elif ssp == 'DisplayYesNo':
        # confirm_cb(): the agent's empty answer confirms; an error, or no answer in time,
        # refuses.
        _agent_request(auth, 'RequestConfirmation', 'ou',
                       (path, dbus.UInt32(meter.passkey)), lambda: auth.end(True),
                       lambda: auth.end(False), cancel_on_no_reply=True)
    elif ssp == 'DisplayOnly':
        # passkey_cb(): an error or no answer is INVALID_PASSKEY, the negative reply.
        _agent_request(auth, 'RequestPasskey', 'o', (path,),
                       lambda passkey: auth.end(int(passkey) == meter.passkey),
                       lambda: auth.end(False))
    elif ssp == 'KeyboardOnly':
        # agent_display_passkey(): a call whose answer bluetoothd does not wait for, and no
        # request held (the meter sends no keypress notifications, so it is called once).
        _event(f'DisplayPasskey {_node(device.path)} {agent.path} {meter.passkey} 0')
        _send_no_reply(agent.owner, agent.path, AGENT_IFACE, 'DisplayPasskey', 'ouq',
                       (path, dbus.UInt32(meter.passkey), dbus.UInt16(0)))
        meter_types(lambda: auth.end(True))
    if meter.link_loss is not None and bonding is not None and not auth.ended:
        def lost():
            # dev_disconnected() in src/adapter.c: adapter_remove_connection() ->
            # device_cancel_authentication(device, TRUE) -> agent_cancel() (Cancel to the
            # agent while its question is open); then bonding_attempt_complete() with
            # MGMT_STATUS_DISCONNECTED, which new_authentication_return() answers
            # AuthenticationCanceled.
            _event(f'LinkLost {_node(device.path)}')
            auth.abort()
            _bonding_done(device, 'AuthenticationCanceled', 'Authentication Canceled')
        auth.later(meter.link_loss, lost)
    return auth


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'fail'))
def Pair(device, sender=None, ok=None, fail=None):
    _event(f'Pair {_node(device.path)}')
    state = _device_state(device)
    # pair_device() in src/device.c.
    _set_temporary(device, False)
    if state.bonding is not None:
        fail(_error('InProgress', 'In Progress'))
        return
    if _paired(device):
        fail(_error('AlreadyExists', 'Already Exists'))
        return
    bonding = _Bonding(ok, fail, _agent_get(sender))
    state.bonding = bonding
    if not _powered(_adapter_of(device)):
        # The kernel refuses MGMT_OP_PAIR_DEVICE with NOT_POWERED, which
        # new_authentication_return() has no name for.
        _bonding_done(device, 'AuthenticationFailed', 'Authentication Failed')
        return
    if _meter(device.path).off:
        # MGMT_STATUS_CONNECT_FAILED after the page timeout.
        bonding.timer = GLib.timeout_add(
            _ms(_state.timings.page),
            lambda: _bonding_done(device, 'ConnectionAttemptFailed', 'Page Timeout'))
        return

    status = _meter(device.path).pair_status
    if status is not None and status != 'not-kept':
        # The kernel's pairing ends with this status after the page (pair_device_complete()
        # -> device_bonding_complete() -> device_bonding_failed()): the meter went out of
        # range, stopped answering or refused.
        GLib.idle_add(lambda: _bonding_done(device, *_authentication_return(status)))
        return

    def authenticated(paired):
        bonding.auth = None
        if paired:
            _bonded(device)
        else:
            # The failed authentication (a wrong PIN or passkey, a refused confirmation, or
            # the negative reply when the agent refused, was not there or did not answer
            # within REQUEST_TIMEOUT) is MGMT_STATUS_AUTH_FAILED, which
            # new_authentication_return() answers AuthenticationFailed "Authentication
            # Failed": an agent's time-out reads as a wrong PIN. No retry, as no PIN callback
            # of bluetoothd's is left to try (device_bonding_attempt_retry()).
            _bonding_done(device, 'AuthenticationFailed', 'Authentication Failed')

    # new_auth(): the agent of the Pair call's client, else the default one at the time.
    bonding.auth = _authenticate(device, bonding.agent or _agent_get(None), authenticated,
                                 bonding)


def _bonded(device):
    '''device_bonding_complete() in src/device.c: a pairing we started is answered only after
    the service discovery that follows it (device_browse_sdp() with the Pair call), unless the
    services are known already; browse_request_complete() then answers Failed "Not paired"
    when the device is no longer paired by then.'''
    state = _device_state(device)
    if state.svc_resolved:
        _bonding_done(device, None, None)
        return
    kept = _meter(device.path).pair_status != 'not-kept'

    def browsed():
        if not kept:
            # Paired without a stored link key (the meter asked for no bonding); the link
            # drops during the search, and device_disconnected() drops a pairing that is not
            # bonded.
            _update(device, DEVICE_IFACE, {'Paired': dbus.Boolean(False, variant_level=1)})
            _bonding_done(device, 'Failed', 'Not paired')
            return False
        _services_resolved(device)
        _bonding_done(device, None, None)
        return False

    GLib.timeout_add(_ms(_state.timings.service_discovery), browsed)


def _services_resolved(device):
    '''device_svc_resolved() in src/device.c, after search_cb() -> update_bredr_services(): the
    device's UUIDs are those of its service records.'''
    _device_state(device).svc_resolved = True
    uuids = [] if _meter(device.path).no_serial_port else [SERIAL_PORT]
    _update(device, DEVICE_IFACE, {'UUIDs': dbus.Array(uuids, signature='s', variant_level=1)})


def _bonding_done(device, error, text):
    '''device_bonding_complete() in src/device.c: a failed pairing puts a device that is
    neither paired nor trusted back to the temporary state.'''
    state = _device_state(device)
    bonding = state.bonding
    if bonding is None:
        return False
    state.bonding = None
    if error is None:
        bonding.ok()
        return False
    if not _paired(device) and not device.props[DEVICE_IFACE].get('Trusted', False):
        _set_temporary(device, True)
    bonding.fail(_error(error, text))
    return False


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
def CancelPairing(device):
    _event(f'CancelPairing {_node(device.path)}')
    # cancel_pairing() and device_cancel_bonding() in src/device.c.
    bonding = _device_state(device).bonding
    if bonding is None:
        # Without a pairing under way, btd_adapter_remove_bonding() sends the kernel
        # MGMT_OP_UNPAIR_DEVICE (disconnect 1) with no callback: the kernel forgets its link key
        # and drops the link, and its MGMT_EV_DEVICE_UNPAIRED skips the socket that asked, so
        # bluetoothd never hears of it. Paired and Bonded stay true (and the key stays in
        # bluetoothd's storage, for its next start); the next connection pairs anew.
        _device_state(device).kernel_key_dropped = True
        link = _state.links.get(device.path)
        if link is not None:
            link.drop()
        raise _error('DoesNotExist', 'Does Not Exist')
    if bonding.timer is not None:
        GLib.source_remove(bonding.timer)
    if bonding.auth is not None:
        bonding.auth.abort()
    _bonding_done(device, 'AuthenticationCanceled', 'Authentication Canceled')


@dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                     async_callbacks=('ok', 'fail'))
def ConnectProfile(device, uuid, ok, fail):
    _event(f'ConnectProfile {_node(device.path)} {uuid}')
    state = _device_state(device)
    # connect_profiles() in src/device.c.
    if state.connecting:
        fail(_error('InProgress', 'br-connection-busy'))
        return
    if not _powered(_adapter_of(device)):
        fail(_error('NotReady', 'br-connection-adapter-not-powered'))
        return
    _set_temporary(device, False)
    if _state.connect_failures > 0:
        _state.connect_failures -= 1
        fail(_error(_state.connect_error, 'Input/output error'))
        return
    state.connecting = True

    def answer(error=None, text=None):
        state.connecting = False
        if error is None:
            ok()
        else:
            fail(_error(error, text))
        return False

    if _state.connect_delay_ms > 0:
        GLib.timeout_add(_state.connect_delay_ms, lambda: _connect(device, uuid, answer))
    else:
        _connect(device, uuid, answer)


def _connect(device, uuid, answer):
    state = _device_state(device)
    link = _state.links.get(device.path)
    if link is not None and link.connected:
        # btd_service_connect() of a connected service: -EALREADY, which connect_profiles()
        # answers at once, handing nothing over.
        return answer()
    profile = _profile_for_remote(uuid)
    meter = _meter(device.path)

    def unavailable():
        if profile is None:
            messages = {'NotAvailable': 'br-connection-profile-unavailable',
                        'DoesNotExist': 'Does Not Exist'}
            return answer(_state.unregistered_error,
                          messages.get(_state.unregistered_error, 'br-connection-unknown'))
        return answer('NotAvailable', 'br-connection-profile-unavailable')

    # Without a service for the UUID on a device whose records are known, connect_profiles()
    # answers at once; else the service discovery (device_browse_sdp()) pages the device
    # first.
    if state.svc_resolved and (profile is None or meter.no_serial_port):
        return unavailable()
    if meter.off:
        # The page times out: EHOSTDOWN, btd_error_bredr_conn_from_errno().
        GLib.timeout_add(_ms(_state.timings.page),
                         lambda: answer('Failed', 'br-connection-page-timeout'))
        return False
    if meter.connect_error == 'sdp-search' and not state.svc_resolved:
        # device_browse_sdp() could not even start the search (bt_search_service() failed).
        return answer('Failed', 'br-connection-sdp-search')
    if meter.connect_error not in (None, 'sdp-search', 'canceled'):
        # The kernel's connection to the device failed (during the service discovery, or the
        # profile's own connection after it): browse_request_complete() and
        # device_profile_connected() answer btd_error_bredr_conn_from_errno() alike.
        return answer('Failed', _bredr_conn_from_errno(meter.connect_error))
    if not state.svc_resolved:
        _services_resolved(device)
    if profile is None or meter.no_serial_port:
        return unavailable()
    if meter.connect_error == 'canceled':
        # The link dropped while the profile connected (device_disconnected() with dev->connect
        # set), or another client's Disconnect came (device_request_disconnect()).
        return answer('Failed', 'br-connection-canceled')

    def authenticated(paired):
        if not paired:
            # The kernel fails the socket with the error of the failed authentication (EACCES
            # or EBADE), for which btd_error_bredr_conn_from_errno() has no name.
            return answer('Failed', 'br-connection-unknown')
        return _hand_over(device, profile, answer)

    if _paired(device) and meter.key_lost and not state.kernel_key_dropped:
        # The kernel authenticates with the link key it keeps; the meter, which lost its own,
        # answers LMP_not_accepted: HCI Authentication Complete with 0x06 "PIN or Key Missing".
        # The kernel reports MGMT_EV_AUTH_FAILED (mgmt_status() makes it
        # MGMT_STATUS_AUTH_FAILED), which bonding_attempt_complete() in src/adapter.c passes to
        # device_bonding_complete() in src/device.c: without a Pair under way and with the
        # device paired, nothing changes, Paired stays true. The RFCOMM channel's L2CAP link
        # fails with ECONNREFUSED (l2cap_security_cfm(), l2cap_chan_timeout()), which
        # ext_connect() in src/profile.c passes on and btd_error_bredr_conn_from_errno() names.
        return answer('Failed', 'br-connection-refused')
    if _paired(device) and not state.kernel_key_dropped:
        return authenticated(True)
    # The Serial Port profile's sec_level is BT_IO_SEC_MEDIUM (ext_set_defaults() in
    # src/profile.c): the link is authenticated. No Pair call is under way, so new_auth() in
    # src/device.c asks the default agent only.
    _authenticate(device, _agent_get(None), authenticated)
    return False


def _hand_over(device, profile, answer):
    if not _state.meter_command:
        return answer('Failed', 'no meter command set')
    ours, meters = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    ours.setblocking(False)
    meter = subprocess.Popen(_state.meter_command + ['--fd', str(meters.fileno())],
                             pass_fds=[meters.fileno()], preexec_fn=_die_with_parent)
    meters.close()
    _reap(meter)
    link = _Link(device.path, profile, ours, meter)
    _state.links[device.path] = link

    def delivered():
        _event(f'NewConnection {_node(device.path)}')
        link.connected = True
        answer()

    def refused(_error):
        # new_conn_reply(): the profile's error is -ECONNREFUSED.
        link.close_copy()
        answer('Failed', 'br-connection-refused')

    # send_new_connection() in src/profile.c.
    _profile_call(profile, 'NewConnection', 'oha{sv}',
                  (dbus.ObjectPath(device.path), dbus.types.UnixFd(ours.fileno()), {}),
                  delivered, refused)
    return False


@dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                     async_callbacks=('ok', 'fail'))
def DisconnectProfile(device, uuid, ok, fail):
    _event(f'DisconnectProfile {_node(device.path)} {uuid}')
    state = _device_state(device)
    # disconnect_profile() in src/device.c: the device has a service for the UUID while a
    # profile of it is registered and the device has its record.
    profile = _profile_for_remote(uuid)
    if profile is None or _meter(device.path).no_serial_port:
        fail(_error('InvalidArguments', 'Invalid arguments in method call'))
        return
    if state.disconnecting:
        fail(_error('InProgress', 'In Progress'))
        return
    link = _state.links.get(device.path)
    if link is None or not link.connected or link.profile is not profile:
        # A disconnected service answers at once; a connecting one gets -ENOTCONN from
        # ext_disconnect_dev(), which btd_service_disconnect() takes as done.
        ok()
        return
    state.disconnecting = True

    # send_disconn_req() and disconn_reply() in src/profile.c: whatever the profile answers,
    # BlueZ then closes its own copy of the descriptor only (ext_io_destroy()); a profile's
    # error is -ECONNREFUSED to device_profile_disconnected().
    def finish(error=None):
        _event(f'RequestDisconnection {_node(device.path)}')
        state.disconnecting = False
        link.close_copy()
        if error is None:
            ok()
        else:
            fail(_error('Failed', os.strerror(111)))  # ECONNREFUSED

    _profile_call(profile, 'RequestDisconnection', 'o', (dbus.ObjectPath(device.path),),
                  lambda *_: finish(), lambda error: finish(error))


def _device_path(adapter_path, address):
    return adapter_path + '/dev_' + address.replace(':', '_').upper()


def _add_device(root, adapter_device_name, address, name, temporary=False):
    path = bluez5.AddDevice(root, adapter_device_name, address, name or address)
    device = mockobject.objects[path]
    device.bluez_state = _DeviceState(temporary)
    device.props[DEVICE_IFACE]['Bonded'] = dbus.Boolean(False, variant_level=1)
    device.props[DEVICE_IFACE]['LegacyPairing'] = dbus.Boolean(bool(_meter(path).pin),
                                                               variant_level=1)
    for method, signature, function in (('ConnectProfile', 's', ConnectProfile),
                                        ('DisconnectProfile', 's', DisconnectProfile),
                                        ('Pair', '', Pair),
                                        ('CancelPairing', '', CancelPairing)):
        device.methods[DEVICE_IFACE][method] = (signature, '', '', function)
    if not name:
        # BlueZ leaves Name out until the device told it, and makes an Alias of the address.
        del device.props[DEVICE_IFACE]['Name']
        device.props[DEVICE_IFACE]['Alias'] = dbus.String(address.replace(':', '-'),
                                                          variant_level=1)
    return path


def _set_temporary(device, temporary):
    '''btd_device_set_temporary() in src/device.c: a temporary device goes TemporaryTimeout
    after it was last seen.'''
    state = _device_state(device)
    state.temporary = temporary
    if temporary:
        _start_temporary_timer(device)
    else:
        _cancel_temporary_timer(device)


def _start_temporary_timer(device):
    state = _device_state(device)
    if not state.temporary or _discovery(_adapter_of(device)).clients:
        return  # seen all through a discovery: its time starts when that stops
    _cancel_temporary_timer(device)
    state.temporary_timer = GLib.timeout_add(_ms(_state.timings.temporary), _disappeared,
                                             device.path)


def _cancel_temporary_timer(device):
    state = _device_state(device)
    if state.temporary_timer is not None:
        GLib.source_remove(state.temporary_timer)
        state.temporary_timer = None


def _disappeared(path):
    '''device_disappeared() in src/device.c -> btd_adapter_remove_device().'''
    device = mockobject.objects.get(path)
    if device is not None:
        device.bluez_state.temporary_timer = None
        _remove_device(device)
    return False


def _remove_device(device):
    path = device.path
    link = _state.links.get(path)
    if link is not None:
        link.close_copy()
    mockobject.objects[_adapter_of(device)].RemoveObject(path)
    _emit_removed(path, DEVICE_IFACE)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(self, adapter_device_name, address, name):
    '''Adds a device that BlueZ remembers (paired or connected before: not temporary); an
    empty name leaves the Name property out. Returns its object path.'''
    return _add_device(self, adapter_device_name, address, name)


@dbus.service.method(MOCK_IFACE, in_signature='ssi', out_signature='')
def PairDevice(self, adapter_device_name, address, class_):
    '''bluez5's PairDevice: the device is paired and bonded (not temporary) already.'''
    bluez5.PairDevice(self, adapter_device_name, address, class_)
    device = mockobject.objects[_device_path('/org/bluez/' + adapter_device_name, address)]
    _set_temporary(device, False)
    _update(device, DEVICE_IFACE, {'Bonded': dbus.Boolean(True, variant_level=1)})
    # bluetoothd keeps the service records of a paired device (its UUIDs) in its storage.
    uuids = [] if _meter(device.path).no_serial_port else [SERIAL_PORT]
    _update(device, DEVICE_IFACE, {'UUIDs': dbus.Array(uuids, signature='s', variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def AddInquiryDevice(_self, adapter_device_name, address, name):
    '''A device that appears, named by its extended inquiry response, once an inquiry runs on
    this adapter.'''
    _state.inquiry_devices.setdefault('/org/bluez/' + adapter_device_name, []).append(
        (address, name, False))


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def AddLateNameDevice(_self, adapter_device_name, address, name):
    '''A device without extended inquiry response: it appears without Name once an inquiry
    runs on this adapter, and gets its name by the remote name request after the inquiry.'''
    _state.inquiry_devices.setdefault('/org/bluez/' + adapter_device_name, []).append(
        (address, name, True))


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetPin(_self, device_path, pin):
    '''The device wants legacy pairing with this PIN; an empty PIN: it pairs "just works".'''
    _meter(device_path).pin = str(pin) or None
    device = mockobject.objects.get(str(device_path))
    if device is not None:
        device.props[DEVICE_IFACE]['LegacyPairing'] = dbus.Boolean(bool(pin), variant_level=1)


@dbus.service.method(MOCK_IFACE, in_signature='osud', out_signature='')
def SetSsp(_self, device_path, capability, passkey, typing):
    '''The device pairs by Secure Simple Pairing with this IO capability (DisplayYesNo,
    DisplayOnly, KeyboardOnly, NoInputNoOutput) and passkey; its user takes typing seconds to
    type a passkey the PC shows.'''
    meter = _meter(device_path)
    meter.ssp = str(capability)
    meter.passkey = int(passkey)
    meter.typing = float(typing)
    meter.pin = None
    device = mockobject.objects.get(str(device_path))
    if device is not None:
        device.props[DEVICE_IFACE]['LegacyPairing'] = dbus.Boolean(False, variant_level=1)


@dbus.service.method(MOCK_IFACE, in_signature='osd', out_signature='')
def SetDisplayedPin(_self, device_path, pin, typing):
    '''The device pairs the old way with a PIN that bluetoothd picks and shows (DisplayPinCode);
    its user takes typing seconds to type it.'''
    meter = _meter(device_path)
    meter.displayed_pin = str(pin)
    meter.typing = float(typing)
    device = mockobject.objects.get(str(device_path))
    if device is not None:
        device.props[DEVICE_IFACE]['LegacyPairing'] = dbus.Boolean(True, variant_level=1)


@dbus.service.method(MOCK_IFACE, in_signature='od', out_signature='')
def SetLinkLossDuringQuestion(_self, device_path, seconds):
    '''While a Pair of the device asks its agent, the link drops this many seconds into the
    question (the meter switched off or carried away); a negative time: never.'''
    _meter(device_path).link_loss = None if seconds < 0 else float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetMeterOff(_self, device_path, off):
    '''The device is switched off (or out of range): no inquiry finds it, paging it times out.'''
    _meter(device_path).off = bool(off)


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetConnectError(_self, device_path, error):
    '''The kernel's connections to the device fail with this errno ("ECONNREFUSED", ...), or
    bluetoothd's step "canceled" or "sdp-search" fails; empty: they do not.'''
    _meter(device_path).connect_error = str(error) or None


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetPairStatus(_self, device_path, status):
    '''The kernel's pairing with the device ends with this MGMT status ("TIMEOUT", ...), or
    "not-kept": paired without a stored key, and the link drops during the service discovery
    that follows; empty: as the PIN decides.'''
    _meter(device_path).pair_status = str(status) or None


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def SetKeyLost(_self, device_path):
    '''The meter lost the link key this PC keeps for it: reset, or paired with another PC.'''
    _meter(device_path).key_lost = True


@dbus.service.method(MOCK_IFACE, in_signature='ou', out_signature='')
def FailNameRequests(_self, device_path, count):
    '''The next count remote name requests of this device fail: it answers the inquiry, not the
    page of a name request.'''
    _meter(device_path).failing_names = int(count)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetNameRetryDelay(_self, seconds):
    _state.timings.name_retry = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='d')
def GetNameRetryDelay(_self):
    return _state.timings.name_retry


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def SetNoSerialPort(_self, device_path):
    '''The device's service records have no Serial Port.'''
    _meter(device_path).no_serial_port = True


@dbus.service.method(MOCK_IFACE, in_signature='ddd', out_signature='')
def SetDiscoveryTimings(_self, inquiry, name_request, temporary):
    _state.timings.inquiry = float(inquiry)
    _state.timings.name_request = float(name_request)
    _state.timings.temporary = float(temporary)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetPageTimeout(_self, seconds):
    _state.timings.page = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetAgentTimeout(_self, seconds):
    _state.timings.agent = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='ddddd')
def GetTimings(_self):
    '''The inquiry, name request, temporary, page and agent times in seconds.'''
    t = _state.timings
    return t.inquiry, t.name_request, t.temporary, t.page, t.agent


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def GetDefaultAgent(_self):
    '''"sender path" of the default agent, or empty.'''
    if not _state.default_agents:
        return ''
    agent = _state.default_agents[0]
    return f'{agent.owner} {agent.path}'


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
    _state.connect_delay_ms = _ms(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def CloseMeter(_self, device_path):
    '''The meter of this device's link closes its end (as when it is switched off).'''
    link = _state.links.get(str(device_path))
    if link is None:
        raise _error('NotConnected', 'Not Connected')
    link.meter.terminate()


def _forget_clients():
    '''What a bluetoothd that is gone held for its clients: nothing of it is released.'''
    _state.profiles.clear()
    _state.agents.clear()
    _state.default_agents.clear()
    for link in list(_state.links.values()):
        link.close_copy()
    for adapter_path in list(_state.discoveries):
        _stop_kernel_discovery(adapter_path)
        adapter = mockobject.objects.get(adapter_path)
        if adapter is not None:
            adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False, variant_level=1)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Restart(_self):
    '''bluetoothd restarts (crash, package update, systemctl restart bluetooth).'''
    _event('Restart')
    _forget_clients()  # without Release: the old process is gone
    for path, obj in mockobject.objects.items():
        if DEVICE_IFACE in obj.props:
            _device_state(obj).connecting = False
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
    for profile in _state.profiles:
        if profile.uuid.lower() == str(uuid).lower():
            return profile.owner, dbus.ObjectPath(profile.path)
    raise _error('DoesNotExist', 'Does Not Exist')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetEvents(_self):
    return dbus.Array(_state.events, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearEvents(_self):
    _state.events.clear()


def _stop_cleanly():
    '''signal_callback() in src/main.c on SIGTERM: adapter_shutdown() powers every adapter off
    (temporary devices removed, links down); once they are off the main loop ends, and
    btd_profile_cleanup() sends Release to each profile after closing its copies,
    btd_agent_cleanup() Release to each agent; then the connection to the bus ends and the name
    goes with it.'''
    if _state.stopping:
        return True
    _state.stopping = True
    for path, adapter in list(mockobject.objects.items()):
        if ADAPTER_IFACE not in adapter.props or not _powered(path):
            continue
        for device_path, device in list(mockobject.objects.items()):
            if (device_path.startswith(path + '/') and DEVICE_IFACE in device.props
                    and _device_state(device).temporary):
                _remove_device(device)
        _power_off(adapter)
    for profile in list(_state.profiles):
        _remove_profile(profile)
        _send_no_reply(profile.owner, profile.path, PROFILE_IFACE, 'Release')
    for agent in list(_state.default_agents):
        _cancel_request(agent)
        _send_no_reply(agent.owner, agent.path, AGENT_IFACE, 'Release')
    _state.agents.clear()
    _state.default_agents.clear()
    _bus().flush()
    os._exit(0)  # the meters end with us (PR_SET_PDEATHSIG)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    manager = mockobject.objects[MANAGER_PATH]
    for interface, method, signature, function in (
            (PROFILE_MANAGER_IFACE, 'RegisterProfile', 'osa{sv}', RegisterProfile),
            (PROFILE_MANAGER_IFACE, 'UnregisterProfile', 'o', UnregisterProfile),
            (AGENT_MANAGER_IFACE, 'RegisterAgent', 'os', RegisterAgent),
            (AGENT_MANAGER_IFACE, 'UnregisterAgent', 'o', UnregisterAgent),
            (AGENT_MANAGER_IFACE, 'RequestDefaultAgent', 'o', RequestDefaultAgent)):
        manager.methods[interface][method] = (signature, '', '', function)

    # Like bluetoothd's disconnect watches: a client that left the bus (ended, crashed, killed)
    # loses its profiles (ext_exited()), its agent (agent_disconnect()) and its discovery
    # sessions (discovery_disconnect()).
    def name_owner_changed(name, _old, new):
        if new != '' or not name.startswith(':'):
            return
        for profile in [p for p in _state.profiles if p.owner == name]:
            _remove_profile(profile)
        if name in _state.agents:
            _remove_agent(_state.agents[name])
        for adapter_path, discovery in list(_state.discoveries.items()):
            if name in discovery.clients:
                _remove_discovery_client(adapter_path, name)
    mock.connection.add_signal_receiver(
        name_owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
        '/org/freedesktop/DBus')
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, _stop_cleanly)
