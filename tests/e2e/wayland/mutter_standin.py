# The compositor's own interfaces as GNOME's speaks them, for the stand-in portal
# (clipboard_portal.py), on its bus connection: the monitor layout (org.gnome.Mutter.DisplayConfig,
# one monitor "Meta-0"), remote-desktop sessions with their clipboard, and screencast sessions of a
# monitor or a virtual one. What is called goes into `calls`; `later` answers after the delay the
# portal's Slow set.
import os

import dbus
import dbus.service

RD, SC, DC = 'org.gnome.Mutter.RemoteDesktop', 'org.gnome.Mutter.ScreenCast', 'org.gnome.Mutter.DisplayConfig'
PROPS = 'org.freedesktop.DBus.Properties'


def sv(d):
    return dbus.Dictionary(d, signature='sv')


class Properties(dbus.service.Object):
    props = {}

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        if name not in self.props.get(iface, {}):
            raise dbus.exceptions.DBusException('no such property', name='org.freedesktop.DBus.Error.InvalidArgs')
        return self.props[iface][name]


class Stream(Properties):
    def __init__(self, bus, path, node, width, height):
        super().__init__(bus, path)
        self.node = node
        self.props = {SC + '.Stream': {'Parameters': sv({'position': dbus.Struct((0, 0), signature='ii'),
                                                         'size': dbus.Struct((width, height), signature='ii')})}}

    @dbus.service.signal(SC + '.Stream', signature='u')
    def PipeWireStreamAdded(self, node):
        pass

    @dbus.service.signal(SC + '.Stream')
    def Closed(self):
        pass


class CastSession(dbus.service.Object):
    def __init__(self, compositor, path):
        super().__init__(compositor.bus, path)
        self.compositor, self.path, self.streams = compositor, path, []

    def record(self, width, height):
        c = self.compositor
        c.count += 1
        stream = Stream(c.bus, '%s/Stream%d' % (self.path, c.count), 60 + c.count, width, height)
        self.streams.append(stream)
        return dbus.ObjectPath(stream._object_path)

    @dbus.service.method(SC + '.Session', in_signature='sa{sv}', out_signature='o')
    def RecordMonitor(self, connector, options):
        self.compositor.calls.append('mutter RecordMonitor ' + connector)
        return self.record(*self.compositor.size)

    @dbus.service.method(SC + '.Session', in_signature='a{sv}', out_signature='o')
    def RecordVirtual(self, options):
        self.compositor.calls.append('mutter RecordVirtual')
        return self.record(1, 1)

    def start(self):
        for s in self.streams:
            s.PipeWireStreamAdded(dbus.UInt32(s.node))

    @dbus.service.method(SC + '.Session')
    def Start(self):
        self.start()

    @dbus.service.method(SC + '.Session')
    def Stop(self):
        self.Closed()

    @dbus.service.signal(SC + '.Session')
    def Closed(self):
        pass


class RemoteSession(Properties):
    def __init__(self, compositor, path, sid):
        super().__init__(compositor.bus, path)
        self.compositor, self.cast = compositor, None
        self.props = {RD + '.Session': {'SessionId': sid}}

    @dbus.service.method(RD + '.Session')
    def Start(self):
        self.compositor.calls.append('mutter Start')
        if self.cast:
            self.cast.start()

    @dbus.service.method(RD + '.Session')
    def Stop(self):
        self.compositor.calls.append('mutter Stop')
        self.Closed()

    @dbus.service.method(RD + '.Session', in_signature='a{sv}')
    def EnableClipboard(self, options):
        self.compositor.calls.append('mutter EnableClipboard')

    @dbus.service.method(RD + '.Session', in_signature='a{sv}')
    def SetSelection(self, options):
        pass

    @dbus.service.method(RD + '.Session', in_signature='s', out_signature='h')
    def SelectionRead(self, mime):
        read, write = os.pipe()
        os.close(write)
        fd = dbus.types.UnixFd(read)
        os.close(read)
        return fd

    @dbus.service.method(RD + '.Session', in_signature='sdd')
    def NotifyPointerMotionAbsolute(self, stream, x, y):
        pass

    @dbus.service.method(RD + '.Session', in_signature='ub')
    def NotifyKeyboardKeycode(self, code, state):
        pass

    @dbus.service.signal(RD + '.Session')
    def Closed(self):
        pass

    @dbus.service.signal(RD + '.Session', signature='a{sv}')
    def SelectionOwnerChanged(self, options):
        pass


class Compositor(dbus.service.Object):
    def __init__(self, bus, calls, later):
        self.bus, self.calls, self.later = bus, calls, later
        self.count, self.serial, self.size = 0, 1, (640, 480)
        self.remotes, self.casts = {}, {}
        super().__init__(bus, '/org/gnome/Mutter/RemoteDesktop')
        self.cast_root = CastRoot(self, '/org/gnome/Mutter/ScreenCast')
        self.display_config = DisplayConfig(self, '/org/gnome/Mutter/DisplayConfig')
        self.names = [dbus.service.BusName(n, bus) for n in (RD, SC, DC)]

    @dbus.service.method(RD, out_signature='o', async_callbacks=('reply', 'error'))
    def CreateSession(self, reply, error):
        self.count += 1
        path = '/org/gnome/Mutter/RemoteDesktop/Session%d' % self.count
        self.remotes['s%d' % self.count] = RemoteSession(self, path, 's%d' % self.count)
        self.calls.append('mutter CreateSession')
        self.later(reply, dbus.ObjectPath(path))

    def change_mode(self, width, height):
        self.size = (width, height)
        self.serial += 1
        self.display_config.MonitorsChanged()

    def close_sessions(self):
        for cast in self.casts.values():
            for s in cast.streams:
                s.Closed()
            cast.Closed()
        self.casts.clear()


class CastRoot(dbus.service.Object):
    def __init__(self, compositor, path):
        super().__init__(compositor.bus, path)
        self.compositor = compositor

    @dbus.service.method(SC, in_signature='a{sv}', out_signature='o', async_callbacks=('reply', 'error'))
    def CreateSession(self, options, reply, error):
        c = self.compositor
        c.count += 1
        cast = CastSession(c, '/org/gnome/Mutter/ScreenCast/Session%d' % c.count)
        c.casts[cast.path] = cast
        remote = c.remotes.get(str(options.get('remote-desktop-session-id', '')))
        if remote:
            remote.cast = cast
        c.calls.append('mutter ScreenCast.CreateSession')
        c.later(reply, dbus.ObjectPath(cast.path))


class DisplayConfig(dbus.service.Object):
    def __init__(self, compositor, path):
        super().__init__(compositor.bus, path)
        self.compositor = compositor

    @dbus.service.method(DC, out_signature='ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}',
                         async_callbacks=('reply', 'error'))
    def GetCurrentState(self, reply, error):
        c = self.compositor
        w, h = c.size
        spec = dbus.Struct(('Meta-0', 'MetaVendor', 'MetaProduct', 'MetaSerial'), signature='ssss')
        mode = dbus.Struct(('%dx%d@60' % (w, h), w, h, 60.0, 1.0, dbus.Array([1.0], signature='d'),
                            sv({'is-current': True})), signature='siiddada{sv}')
        monitor = dbus.Struct((spec, dbus.Array([mode], signature='(siiddada{sv})'), sv({})),
                              signature='(ssss)a(siiddada{sv})a{sv}')
        logical = dbus.Struct((0, 0, 1.0, dbus.UInt32(0), True, dbus.Array([spec], signature='(ssss)'), sv({})),
                              signature='iiduba(ssss)a{sv}')
        c.later(reply, dbus.UInt32(c.serial), dbus.Array([monitor], signature='((ssss)a(siiddada{sv})a{sv})'),
                dbus.Array([logical], signature='(iiduba(ssss)a{sv})'), sv({}))

    @dbus.service.signal(DC)
    def MonitorsChanged(self):
        pass
