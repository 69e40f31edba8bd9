#!/usr/bin/python3
"""A stand-in for bluetoothd on a private D-Bus bus, for tests without a Bluetooth adapter.

It owns org.bluez with one adapter (/org/bluez/hci0: Adapter1, GattManager1,
LEAdvertisingManager1) and treats a registered GATT application as bluetoothd does: it reads the
application's objects through GetManagedObjects and refuses a tree bluetoothd would refuse, reads
an advertisement's properties, subscribes devices through AcquireNotify with the options
{device, mtu, link} (one socket per device; with --shared-notify as BlueZ 5.66 does: one socket for
the characteristic, whose datagrams go to every subscribed device), writes with WriteValue and the
options {device, mtu, link, type, offset}, and cuts notifications to MTU - 3 bytes.

It is also the air between two processes on its bus: a process that starts discovery finds every
other process's advertisement as a remote device (Device1 with the advertised UUIDs and name);
connecting to it makes a central towards the advertising application and shows that
application's characteristics as remote GATT objects (StartNotify, then each notification as a
PropertiesChanged of Value; WriteValue answered as the application answers).

The test drives it through org.norvanta.BluezStandIn1 at /org/norvanta/StandIn: centrals that
connect, subscribe, write, stall (stop taking notifications) and disconnect; power; the adapter's
removal. Its control methods answer
at once; what the application answers comes back as signals (Subscribed, WriteAnswered,
Notified, Disconnected), so a test may block on a control call while the application it drives
runs on the same thread. Run it with /usr/bin/python3 and DBUS_SESSION_BUS_ADDRESS set.
"""
import argparse
import re
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER = '/org/bluez/hci0'
CONTROL = 'org.norvanta.BluezStandIn1'
ERROR = 'org.bluez.Error.'
UUID = re.compile(r'^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$')
FLAGS = {'broadcast', 'read', 'write-without-response', 'write', 'notify', 'indicate',
         'authenticated-signed-writes', 'extended-properties', 'reliable-write',
         'writable-auxiliaries', 'encrypt-read', 'encrypt-write', 'encrypt-notify',
         'encrypt-indicate', 'encrypt-authenticated-read', 'encrypt-authenticated-write',
         'encrypt-authenticated-notify', 'encrypt-authenticated-indicate', 'secure-read',
         'secure-write', 'secure-notify', 'secure-indicate', 'authorize'}
MAX_VALUE = 512
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
ADVERTISING_DATA = 31


class Failure(dbus.DBusException):
    def __init__(self, name, message=''):
        super().__init__(message)
        self._dbus_error_name = ERROR + name


class Application:
    def __init__(self, sender, path):
        self.sender, self.path = sender, path
        self.characteristics = {}  # lower-case UUID -> dict(path, flags, acquires)


class Device(dbus.service.Object):
    def __init__(self, standin, path, address, mtu):
        super().__init__(standin.bus, path)
        self.standin, self.path, self.address, self.mtu = standin, path, address, mtu
        self.connected = True
        self.sockets = {}  # characteristic UUID -> (socket, watch)

    def properties(self):
        return {'Address': self.address, 'Connected': dbus.Boolean(self.connected),
                'Adapter': dbus.ObjectPath(ADAPTER), 'Name': 'phone'}

    @dbus.service.method('org.bluez.Device1')
    def Disconnect(self):
        GLib.idle_add(lambda: self.standin.disconnect(self.path) and False)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == 'org.bluez.Device1' else {}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, standin):
        super().__init__(standin.bus, '/')
        self.standin = standin

    @dbus.service.method(OBJECT_MANAGER, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return self.standin.objects()

    @dbus.service.signal(OBJECT_MANAGER, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(dbus.service.Object):
    def __init__(self, standin):
        super().__init__(standin.bus, ADAPTER)
        self.standin = standin

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.standin.adapter_interfaces().get(interface, {})

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method('org.bluez.GattManager1', in_signature='oa{sv}',
                         sender_keyword='sender', async_callbacks=('ok', 'err'))
    def RegisterApplication(self, path, options, sender, ok, err):
        self.standin.register_application(sender, str(path), ok, err)

    @dbus.service.method('org.bluez.GattManager1', in_signature='o', sender_keyword='sender')
    def UnregisterApplication(self, path, sender):
        if self.standin.applications.pop((sender, str(path)), None) is None:
            raise Failure('DoesNotExist', 'Does Not Exist')

    @dbus.service.method('org.bluez.Adapter1', in_signature='a{sv}', sender_keyword='sender')
    def SetDiscoveryFilter(self, filter, sender):
        pass

    @dbus.service.method('org.bluez.Adapter1', sender_keyword='sender')
    def StartDiscovery(self, sender):
        if not self.standin.powered:
            raise Failure('NotReady', 'Resource Not Ready')
        self.standin.discovering.add(sender)
        GLib.idle_add(lambda: self.standin.discover(sender) and False)

    @dbus.service.method('org.bluez.Adapter1', sender_keyword='sender')
    def StopDiscovery(self, sender):
        if sender not in self.standin.discovering:
            raise Failure('Failed', 'No discovery started')
        self.standin.discovering.discard(sender)

    @dbus.service.method('org.bluez.LEAdvertisingManager1', in_signature='oa{sv}',
                         sender_keyword='sender', async_callbacks=('ok', 'err'))
    def RegisterAdvertisement(self, path, options, sender, ok, err):
        self.standin.register_advertisement(sender, str(path), ok, err)

    @dbus.service.method('org.bluez.LEAdvertisingManager1', in_signature='o',
                         sender_keyword='sender')
    def UnregisterAdvertisement(self, path, sender):
        if self.standin.advertisements.pop((sender, str(path)), None) is None:
            raise Failure('DoesNotExist', 'Does Not Exist')


class Control(dbus.service.Object):
    def __init__(self, standin):
        super().__init__(standin.bus, '/org/norvanta/StandIn')
        self.standin = standin

    @dbus.service.method(CONTROL, in_signature='q', out_signature='o')
    def Connect(self, mtu):
        return self.standin.connect(int(mtu))

    @dbus.service.method(CONTROL, in_signature='os')
    def Subscribe(self, device, uuid):
        self.standin.subscribe(str(device), str(uuid).lower())

    @dbus.service.method(CONTROL, in_signature='os')
    def Unsubscribe(self, device, uuid):
        self.standin.unsubscribe(str(device), str(uuid).lower())

    @dbus.service.method(CONTROL, in_signature='osayqb', out_signature='u')
    def Write(self, device, uuid, value, offset, unchecked):
        return self.standin.write(str(device), str(uuid).lower(), bytes(value), int(offset),
                                  bool(unchecked))

    @dbus.service.method(CONTROL, in_signature='osb')
    def Stall(self, device, uuid, stalled):
        self.standin.stall(str(device), str(uuid).lower(), bool(stalled))

    @dbus.service.method(CONTROL, in_signature='o')
    def Disconnect(self, device):
        self.standin.disconnect(str(device))

    @dbus.service.method(CONTROL, in_signature='b')
    def SetPowered(self, powered):
        self.standin.set_powered(bool(powered))

    @dbus.service.method(CONTROL, in_signature='b')
    def SetAdapterPresent(self, present):
        self.standin.set_adapter_present(bool(present))

    @dbus.service.method(CONTROL, out_signature='a{sv}')
    def Status(self):
        return self.standin.status()

    @dbus.service.signal(CONTROL, signature='oss')
    def Subscribed(self, device, uuid, error):
        pass

    @dbus.service.signal(CONTROL, signature='ous')
    def WriteAnswered(self, device, id, error):
        pass

    @dbus.service.signal(CONTROL, signature='osay')
    def Notified(self, device, uuid, value):
        pass

    @dbus.service.signal(CONTROL, signature='o')
    def Disconnected(self, device):
        pass


class RemoteCharacteristic(dbus.service.Object):
    """A characteristic of the advertised application, as a central sees it."""

    def __init__(self, remote, path, service_path, uuid, flags):
        super().__init__(remote.standin.bus, path)
        self.remote, self.path, self.service_path = remote, path, service_path
        self.uuid, self.flags = uuid, flags
        self.notifying = False

    def interfaces(self):
        return {'org.bluez.GattCharacteristic1': self.properties()}

    def properties(self):
        return {'UUID': self.uuid, 'Service': dbus.ObjectPath(self.service_path),
                'Flags': dbus.Array(self.flags, signature='s'),
                'Notifying': dbus.Boolean(self.notifying),
                'MTU': dbus.UInt16(self.remote.mtu)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == 'org.bluez.GattCharacteristic1' else {}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method('org.bluez.GattCharacteristic1')
    def StartNotify(self):
        if 'notify' not in self.flags or not self.remote.peer:
            raise Failure('NotSupported', 'Operation is not supported')
        if not self.notifying:
            self.notifying = True
            self.remote.standin.subscribe(self.remote.peer, self.uuid)

    @dbus.service.method('org.bluez.GattCharacteristic1')
    def StopNotify(self):
        if self.notifying and self.remote.peer:
            self.notifying = False
            self.remote.standin.unsubscribe(self.remote.peer, self.uuid)

    @dbus.service.method('org.bluez.GattCharacteristic1', in_signature='aya{sv}',
                         async_callbacks=('ok', 'err'))
    def WriteValue(self, value, options, ok, err):
        if not self.remote.peer:
            err(Failure('NotConnected', 'Not Connected'))
            return

        def done(error):
            if error:
                err(Failure(error.rsplit('.', 1)[-1], 'refused'))
            else:
                ok()
        self.remote.standin.write(self.remote.peer, self.uuid, bytes(value),
                                  int(options.get('offset', 0)), False, done)


class RemoteDevice(dbus.service.Object):
    """The advertising application, as a remote device a central process finds and connects to."""

    def __init__(self, standin, path, address, advertisement, data):
        super().__init__(standin.bus, path)
        self.standin, self.path, self.address = standin, path, address
        self.advertisement, self.data = advertisement, data
        self.mtu = 185
        self.peer = None
        self.gatt = []

    def properties(self):
        return {'Address': self.address, 'Name': self.data.get('LocalName', ''),
                'Alias': self.data.get('LocalName', ''),
                'UUIDs': dbus.Array(self.data.get('ServiceUUIDs', []), signature='s'),
                'Connected': dbus.Boolean(self.peer is not None),
                'ServicesResolved': dbus.Boolean(self.peer is not None and bool(self.gatt)),
                'Adapter': dbus.ObjectPath(ADAPTER)}

    def objects(self):
        result = {dbus.ObjectPath(self.path): {'org.bluez.Device1': self.properties()}}
        for obj in self.gatt:
            result[dbus.ObjectPath(obj.path)] = obj.interfaces()
        return result

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == 'org.bluez.Device1' else {}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method('org.bluez.Device1')
    def Connect(self):
        if self.peer:
            raise Failure('AlreadyConnected', 'Already Connected')
        # The application of the process that advertises.
        app = next((a for (owner, _), a in self.standin.applications.items()
                    if owner == self.advertisement[0]), None)
        if app is None:
            raise Failure('Failed', 'le-connection-abort-by-local')
        self.peer = str(self.standin.connect(self.mtu))
        self.standin.air[self.peer] = self
        self.PropertiesChanged('org.bluez.Device1', {'Connected': dbus.Boolean(True)}, [])
        service_path = self.path + '/service0001'
        self.gatt = [RemoteServiceObject(self.standin.bus, service_path, self.path,
                                         self.data.get('ServiceUUIDs', [''])[0])]
        for i, (uuid, chrc) in enumerate(sorted(app.characteristics.items())):
            self.gatt.append(RemoteCharacteristic(self, '%s/char%04x' % (service_path, i + 2),
                                                  service_path, uuid, chrc['flags']))
        for obj in self.gatt:
            self.standin.root.InterfacesAdded(obj.path, obj.interfaces())
        self.PropertiesChanged('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True)}, [])

    @dbus.service.method('org.bluez.Device1')
    def Disconnect(self):
        if self.peer:
            self.standin.disconnect(self.peer)

    def notified(self, uuid, value):
        for obj in self.gatt:
            if isinstance(obj, RemoteCharacteristic) and obj.uuid == uuid and obj.notifying:
                obj.PropertiesChanged('org.bluez.GattCharacteristic1', {'Value': value}, [])

    def lost(self):
        self.peer = None
        for obj in self.gatt:
            self.standin.root.InterfacesRemoved(obj.path, list(obj.interfaces()))
            obj.remove_from_connection()
        self.gatt = []
        self.PropertiesChanged('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(False),
                                                     'Connected': dbus.Boolean(False)}, [])


class RemoteServiceObject(dbus.service.Object):
    def __init__(self, bus, path, device, uuid):
        super().__init__(bus, path)
        self.path, self.device, self.uuid = path, device, uuid

    def interfaces(self):
        return {'org.bluez.GattService1': {'UUID': self.uuid, 'Primary': dbus.Boolean(True),
                                           'Device': dbus.ObjectPath(self.device)}}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.interfaces().get(interface, {})


class StandIn:
    def __init__(self, bus, shared_notify):
        self.bus = bus
        self.shared_notify = shared_notify
        self.powered = True
        self.adapter_present = True
        self.applications = {}    # (sender, path) -> Application
        self.advertisements = {}  # (sender, path) -> properties
        self.devices = {}         # path -> Device
        self.shared = {}          # UUID -> (socket, watch, set of device paths)
        self.next_device = 1
        self.next_write = 1
        self.air = {}      # path of our central towards the application -> RemoteDevice
        self.remotes = {}  # path of a remote device -> RemoteDevice
        self.discovering = set()
        self.root = Root(self)
        self.adapter = Adapter(self)
        self.control = Control(self)
        bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', dbus.BUS_DAEMON_IFACE)

    # --- the object tree ---

    def adapter_interfaces(self):
        return {
            'org.bluez.Adapter1': {'Address': '00:AA:01:00:00:01', 'Name': 'stand-in',
                                   'Alias': 'stand-in', 'Powered': dbus.Boolean(self.powered)},
            'org.bluez.GattManager1': {},
            'org.bluez.LEAdvertisingManager1': {
                'ActiveInstances': dbus.Byte(len(self.advertisements)),
                'SupportedInstances': dbus.Byte(5 - len(self.advertisements))},
        }

    def objects(self):
        result = {}
        if self.adapter_present:
            result[dbus.ObjectPath(ADAPTER)] = self.adapter_interfaces()
        for path, device in self.devices.items():
            result[dbus.ObjectPath(path)] = {'org.bluez.Device1': device.properties()}
        for remote in self.remotes.values():
            result.update(remote.objects())
        return dbus.Dictionary(result, signature='oa{sa{sv}}')

    # --- the air: a central process of the same bus reaches the advertised application ---

    def discover(self, sender):
        for (owner, path), advertisement in list(self.advertisements.items()):
            if owner == sender or any(r.advertisement == (owner, path)
                                      for r in self.remotes.values()):
                continue
            n = len(self.remotes) + 1
            address = '00:CC:00:00:00:%02X' % n
            remote = RemoteDevice(self, ADAPTER + '/dev_' + address.replace(':', '_'), address,
                                  (owner, path), advertisement)
            self.remotes[remote.path] = remote
            self.root.InterfacesAdded(remote.path,
                                      {'org.bluez.Device1': remote.properties()})

    def owner_changed(self, name, old, new):
        if old and not new:
            for key in [k for k in self.applications if k[0] == old]:
                del self.applications[key]
            for key in [k for k in self.advertisements if k[0] == old]:
                del self.advertisements[key]

    def status(self):
        return {'applications': dbus.Array([p for _, p in self.applications], signature='s'),
                'advertisements': dbus.Array([p for _, p in self.advertisements],
                                             signature='s'),
                'localName': next((a.get('LocalName', '') for a in
                                   self.advertisements.values()), ''),
                'serviceUUIDs': dbus.Array(next((a.get('ServiceUUIDs', []) for a in
                                                 self.advertisements.values()), []),
                                           signature='s')}

    # --- registration, checked as bluetoothd checks it ---

    def register_application(self, sender, path, ok, err):
        if (sender, path) in self.applications:
            err(Failure('AlreadyExists', 'Already Exists'))
            return
        manager = dbus.Interface(self.bus.get_object(sender, path, introspect=False),
                                 OBJECT_MANAGER)

        def answered(objects):
            app, problem = self.parse_application(sender, path, objects)
            if problem:
                err(problem)
                return
            self.applications[(sender, path)] = app
            ok()

        manager.GetManagedObjects(reply_handler=answered,
                                  error_handler=lambda e: err(Failure('Failed', str(e))))

    def parse_application(self, sender, path, objects):
        services = {}
        characteristics = []
        for object_path, interfaces in objects.items():
            object_path = str(object_path)
            if not object_path.startswith(path + '/'):
                continue
            if 'org.bluez.GattService1' in interfaces:
                props = interfaces['org.bluez.GattService1']
                if not UUID.match(str(props.get('UUID', ''))) or 'Primary' not in props:
                    return None, Failure('Failed', 'Failed to create entry in database')
                services[object_path] = props
            if 'org.bluez.GattCharacteristic1' in interfaces:
                characteristics.append((object_path, interfaces['org.bluez.GattCharacteristic1']))
        if not services:
            return None, Failure('InvalidArguments', 'No object received')
        app = Application(sender, path)
        for object_path, props in characteristics:
            service = str(props.get('Service', ''))
            flags = [str(f) for f in props.get('Flags', [])]
            if (service not in services or not object_path.startswith(service + '/') or
                    not UUID.match(str(props.get('UUID', ''))) or not flags or
                    any(f not in FLAGS for f in flags)):
                return None, Failure('Failed', 'Failed to create entry in database')
            app.characteristics[str(props['UUID']).lower()] = {
                'path': object_path, 'flags': flags,
                'acquires': 'NotifyAcquired' in props}
        return app, None

    def register_advertisement(self, sender, path, ok, err):
        if (sender, path) in self.advertisements:
            err(Failure('AlreadyExists', 'Already Exists'))
            return
        if len(self.advertisements) >= 5:
            err(Failure('NotPermitted', 'Maximum advertisements reached'))
            return
        properties = dbus.Interface(self.bus.get_object(sender, path, introspect=False),
                                    dbus.PROPERTIES_IFACE)

        def answered(props):
            kind = str(props.get('Type', ''))
            uuids = [str(u) for u in props.get('ServiceUUIDs', [])]
            name = str(props.get('LocalName', ''))
            if kind not in ('broadcast', 'peripheral') or any(not UUID.match(u) for u in uuids):
                err(Failure('Failed', 'Failed to parse advertisement.'))
                return
            # Flags, the 128-bit UUID list and the name share 31 bytes; a name that does not fit
            # would go to the scan response, which is not modelled.
            size = 3 + (2 + 16 * len(uuids) if uuids else 0) + (2 + len(name) if name else 0)
            if size > ADVERTISING_DATA:
                err(Failure('InvalidLength', 'Advertising data too long'))
                return
            self.advertisements[(sender, path)] = {'Type': kind, 'ServiceUUIDs': uuids,
                                                   'LocalName': name}
            ok()

        properties.GetAll('org.bluez.LEAdvertisement1', reply_handler=answered,
                          error_handler=lambda e: err(Failure('Failed', str(e))))

    # --- centrals ---

    def characteristic(self, uuid):
        for app in self.applications.values():
            if uuid in app.characteristics:
                return app, app.characteristics[uuid]
        return None, None

    def connect(self, mtu):
        if not self.adapter_present or not self.powered:
            raise dbus.DBusException('the adapter is not powered',
                                     name='org.norvanta.Error.NotPowered')
        n = self.next_device
        self.next_device += 1
        address = '00:BB:00:00:%02X:%02X' % (n >> 8 & 0xff, n & 0xff)
        path = ADAPTER + '/dev_' + address.replace(':', '_')
        device = Device(self, path, address, mtu)
        self.devices[path] = device
        self.root.InterfacesAdded(path, {'org.bluez.Device1': device.properties()})
        return dbus.ObjectPath(path)

    def options(self, device, **extra):
        options = {'device': dbus.ObjectPath(device.path), 'mtu': dbus.UInt16(device.mtu),
                   'link': 'LE'}
        options.update(extra)
        return dbus.Dictionary(options, signature='sv')

    def subscribe(self, path, uuid):
        device = self.devices.get(path)
        app, chrc = self.characteristic(uuid)
        if device is None or chrc is None or 'notify' not in chrc['flags']:
            GLib.idle_add(lambda: self.control.Subscribed(path, uuid, ERROR + 'NotPermitted')
                          and False)
            return
        if not chrc['acquires']:
            GLib.idle_add(lambda: self.control.Subscribed(path, uuid, ERROR + 'NotSupported')
                          and False)
            return
        if self.shared_notify and uuid in self.shared:
            self.shared[uuid][2].add(path)
            GLib.idle_add(lambda: self.control.Subscribed(path, uuid, '') and False)
            return
        target = dbus.Interface(self.bus.get_object(app.sender, chrc['path'], introspect=False),
                                'org.bluez.GattCharacteristic1')

        def acquired(fd, mtu):
            sock = socket.socket(fileno=fd.take())
            sock.setblocking(False)
            if path not in self.devices:
                sock.close()
                return
            watch = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                      self.readable, uuid, path)
            if self.shared_notify:
                self.shared[uuid] = (sock, watch, {path})
            else:
                self.devices[path].sockets[uuid] = (sock, watch)
            self.control.Subscribed(path, uuid, '')

        target.AcquireNotify(self.options(device), reply_handler=acquired,
                             error_handler=lambda e: self.control.Subscribed(
                                 path, uuid, e.get_dbus_name() or 'failed'))

    def readable(self, fd, condition, uuid, path):
        entry = self.shared.get(uuid) if self.shared_notify else \
            self.devices.get(path) and self.devices[path].sockets.get(uuid)
        if not entry:
            return False
        try:
            data = entry[0].recv(MAX_VALUE)
        except BlockingIOError:
            return True
        except OSError:
            data = b''
        if not data:
            self.close_socket(uuid, path)
            return False
        targets = sorted(entry[2]) if self.shared_notify else [path]
        for target in targets:
            device = self.devices.get(target)
            if device:
                value = dbus.ByteArray(data[:device.mtu - 3])
                self.control.Notified(target, uuid, value)
                if target in self.air:
                    self.air[target].notified(uuid, value)
        return True

    def close_socket(self, uuid, path):
        if self.shared_notify:
            entry = self.shared.get(uuid)
            if entry:
                entry[2].discard(path)
                if not entry[2] or path is None:
                    GLib.source_remove(entry[1])
                    entry[0].close()
                    del self.shared[uuid]
            return
        device = self.devices.get(path)
        entry = device and device.sockets.pop(uuid, None)
        if entry:
            if entry[1]:
                GLib.source_remove(entry[1])
            entry[0].close()

    def stall(self, path, uuid, stalled):
        # A link that takes nothing: bluetoothd stops reading the device's socket.
        device = self.devices.get(path)
        entry = device and device.sockets.get(uuid)
        if not entry:
            return
        sock, watch = entry
        if stalled and watch:
            GLib.source_remove(watch)
            device.sockets[uuid] = (sock, 0)
        elif not stalled and not watch:
            watch = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                      self.readable, uuid, path)
            device.sockets[uuid] = (sock, watch)

    def unsubscribe(self, path, uuid):
        self.close_socket(uuid, path)

    def write(self, path, uuid, value, offset, unchecked, done=None):
        n = self.next_write
        self.next_write += 1
        device = self.devices.get(path)
        app, chrc = self.characteristic(uuid)

        def answer(error):
            self.control.WriteAnswered(path, dbus.UInt32(n), error)
            if done:
                done(error)
            return False

        # What the ATT server refuses before the application hears of it.
        if device is None or chrc is None:
            GLib.idle_add(answer, ERROR + 'InvalidArguments')
            return n
        if not unchecked:
            if 'write' not in chrc['flags']:
                GLib.idle_add(answer, ERROR + 'NotPermitted')
                return n
            if len(value) > MAX_VALUE:
                GLib.idle_add(answer, ERROR + 'InvalidValueLength')
                return n
            if offset > MAX_VALUE or offset + len(value) > MAX_VALUE:
                GLib.idle_add(answer, ERROR + 'InvalidOffset')
                return n
        extra = {'type': 'request'}
        if offset:
            extra['offset'] = dbus.UInt16(offset)
        target = dbus.Interface(self.bus.get_object(app.sender, chrc['path'], introspect=False),
                                'org.bluez.GattCharacteristic1')
        target.WriteValue(dbus.ByteArray(value), self.options(device, **extra),
                          reply_handler=lambda: answer(''),
                          error_handler=lambda e: answer(e.get_dbus_name() or 'failed'))
        return n

    def disconnect(self, path):
        device = self.devices.pop(path, None)
        if device is None:
            return False
        for uuid in list(device.sockets):
            self.close_socket(uuid, path)
        for uuid in list(self.shared):
            self.close_socket(uuid, path)
        device.connected = False
        device.PropertiesChanged('org.bluez.Device1', {'Connected': dbus.Boolean(False)}, [])
        self.root.InterfacesRemoved(path, ['org.bluez.Device1'])
        device.remove_from_connection()
        self.control.Disconnected(path)
        remote = self.air.pop(path, None)
        if remote:
            remote.lost()
        return False

    def set_powered(self, powered):
        if powered == self.powered:
            return
        if not powered:
            for path in list(self.devices):
                self.disconnect(path)
        self.powered = powered
        self.adapter.PropertiesChanged('org.bluez.Adapter1',
                                       {'Powered': dbus.Boolean(powered)}, [])

    def set_adapter_present(self, present):
        if present == self.adapter_present:
            return
        if not present:
            for path in list(self.devices):
                self.disconnect(path)
            self.applications.clear()
            self.advertisements.clear()
            self.adapter_present = False
            self.root.InterfacesRemoved(ADAPTER, list(self.adapter_interfaces()))
        else:
            self.adapter_present = True
            self.root.InterfacesAdded(ADAPTER, self.adapter_interfaces())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--shared-notify', action='store_true',
                        help='one notify socket per characteristic, sent to every subscriber')
    arguments = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    StandIn(bus, arguments.shared_notify)
    name = dbus.service.BusName('org.bluez', bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name
    return 0


if __name__ == '__main__':
    sys.exit(main())
