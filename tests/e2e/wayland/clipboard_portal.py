#!/usr/bin/python3
# A desktop portal whose remote-desktop session shares the clipboard, as portals from version 1.18
# do (Debian 12's has no clipboard): RemoteDesktop, ScreenCast and Clipboard on one object, each
# request answered at once as if the user had. The vz.test.Desktop interface plays an application
# that copies (Copy) and pastes (Paste, then Pasted) through the session, the user who stops the
# sharing (Stop), and tells what the host asked for and typed (Calls).
# VZ_PORTAL_REMOTE_VERSION: RemoteDesktop's version (2 remembers approvals and gives the restore
# token VZ_PORTAL_TOKEN); VZ_PORTAL_ANSWER: Start's answer (0 granted, 1 refused);
# VZ_PORTAL_CLIPBOARD=0: a portal without the clipboard (as Debian 12's); VZ_PORTAL_CREATE_ENDS=N:
# the first N CreateSession requests end (answer 2) before any dialog, as a portal still letting go
# of an ended session's may.
# Beside it, a compositor's own interfaces as GNOME's speaks them (mutter_standin.py): its monitor
# layout, remote-desktop and screencast sessions. Slow(SECONDS) makes the answers to the calls that
# may block (the PipeWire remote, clipboard reads and offers, the layout, new sessions) come late.
# HoldDialog keeps the next Start's answer, as a dialog the user has not answered yet, until Answer.
# EndStream takes the stream away from the running session: pointer motion on it is refused.
import os
import socket
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import mutter_standin  # beside this file

PATH = '/org/freedesktop/portal/desktop'
REMOTE = 'org.freedesktop.portal.RemoteDesktop'
CAST = 'org.freedesktop.portal.ScreenCast'
CLIP = 'org.freedesktop.portal.Clipboard'
TEST = 'vz.test.Desktop'
PROPERTIES = {REMOTE: {'version': dbus.UInt32(int(os.environ.get('VZ_PORTAL_REMOTE_VERSION', '1'))), 'AvailableDeviceTypes': dbus.UInt32(3)},
              CAST: {'version': dbus.UInt32(4), 'AvailableSourceTypes': dbus.UInt32(1),
                     'AvailableCursorModes': dbus.UInt32(2)},
              CLIP: {'version': dbus.UInt32(1)}}
if os.environ.get('VZ_PORTAL_CLIPBOARD') == '0':
    del PROPERTIES[CLIP]
slow = {'seconds': 0.0}


def later(reply, *args):
    """Answers after the delay Slow set, without holding up the other calls."""
    if slow['seconds'] <= 0:
        reply(*args)
        return
    GLib.timeout_add(int(slow['seconds'] * 1000), lambda: (reply(*args), False)[1])


class Request(dbus.service.Object):
    @dbus.service.signal('org.freedesktop.portal.Request', signature='ua{sv}')
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.signal('org.freedesktop.portal.Session', signature='a{sv}')
    def Closed(self, details):
        pass


# A screen-cast session alone: its calls share their names with the remote desktop's.
class CastPortal(dbus.service.Object):
    @dbus.service.method(CAST, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender):
        self.calls.append('CreateSession screencast')
        return self.create(options, sender)

    @dbus.service.method(CAST, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
    def Start(self, session, parent, options, sender):
        self.calls.append('Start screencast')
        return self.start(session, options, sender)


class Portal(CastPortal):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.persist = False
        self.create_ends = int(os.environ.get('VZ_PORTAL_CREATE_ENDS', '0'))
        self.bus = bus
        self.sessions = {}  # handle: {'clipboard': asked before Start, 'started': bool}
        self.session = None  # the last one started
        self.offered = []
        self.copied = ''
        self.pasted = ''
        self.serial = 0
        self.transfers = {}  # serial: the read end of the pipe the session writes
        self.remotes = []
        self.stuck = []  # pipes held open and never read or written
        self.held = None  # the answers of dialogs not answered yet, while HoldDialog holds them
        self.stream_ended = False  # the desktop's stream went away (EndStream) while the session runs

    def respond(self, sender, token, results, code=0):
        path = '%s/request/%s/%s' % (PATH, sender[1:].replace('.', '_'), token)
        request = Request(self.bus, path)

        def answer():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature='sv'))
            request.remove_from_connection()
            return False
        GLib.idle_add(answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        if name not in PROPERTIES.get(iface, {}):
            raise dbus.exceptions.DBusException('no such property', name='org.freedesktop.DBus.Error.InvalidArgs')
        return PROPERTIES[iface][name]

    def create(self, options, sender):
        handle = '%s/session/%s/%s' % (PATH, sender[1:].replace('.', '_'), options['session_handle_token'])
        self.sessions[handle] = {'clipboard': False, 'started': False, 'devices': 0,
                                 'object': Session(self.bus, handle)}
        return self.respond(sender, options['handle_token'], {'session_handle': handle})

    @dbus.service.method(REMOTE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender):
        self.calls.append('CreateSession remote')
        if self.create_ends > 0:
            self.create_ends -= 1
            return self.respond(sender, options['handle_token'], {}, 2)
        return self.create(options, sender)

    @dbus.service.method(REMOTE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectDevices(self, session, options, sender):
        self.sessions[session]['devices'] = int(options.get('types', 0))
        self.persist = int(options.get('persist_mode', 0)) != 0
        self.calls.append('SelectDevices types=%d token=%s' % (int(options.get('types', 0)),
                                                               options.get('restore_token', '')))
        return self.respond(sender, options['handle_token'], {})

    @dbus.service.method(CAST, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectSources(self, session, options, sender):
        if 'persist_mode' in options:
            self.persist = int(options['persist_mode']) != 0
            self.calls.append('SelectSources persist=%d token=%s' % (int(options['persist_mode']),
                                                                     options.get('restore_token', '')))
        return self.respond(sender, options['handle_token'], {})

    @dbus.service.method(REMOTE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
    def Start(self, session, parent, options, sender):
        self.calls.append('Start remote')
        return self.start(session, options, sender)

    def start(self, session, options, sender):
        s = self.sessions[session]
        code = int(os.environ.get('VZ_PORTAL_ANSWER', '0'))
        if code != 0:
            return self.respond(sender, options['handle_token'], {}, code)
        s['started'] = True
        self.session = session
        self.stream_ended = False
        stream = dbus.Struct((dbus.UInt32(40), dbus.Dictionary({'position': dbus.Struct((0, 0), signature='ii'),
                                                                 'size': dbus.Struct((640, 480), signature='ii')},
                                                                signature='sv')), signature='ua{sv}')
        results = {'devices': dbus.UInt32(s['devices']), 'streams': dbus.Array([stream], signature='(ua{sv})')}
        if s['clipboard']:
            results['clipboard_enabled'] = True
        if self.persist and os.environ.get('VZ_PORTAL_TOKEN'):
            results['restore_token'] = os.environ['VZ_PORTAL_TOKEN']
        if self.held is not None:
            path = '%s/request/%s/%s' % (PATH, sender[1:].replace('.', '_'), options['handle_token'])
            request = Request(self.bus, path)
            self.held.append(lambda: request.Response(dbus.UInt32(0), dbus.Dictionary(results, signature='sv')))
            return dbus.ObjectPath(path)
        return self.respond(sender, options['handle_token'], results)

    @dbus.service.method(TEST)
    def HoldDialog(self):
        self.held = []

    @dbus.service.method(TEST)
    def Answer(self):
        held, self.held = self.held or [], None
        for answer in held:
            answer()

    @dbus.service.method(CAST, in_signature='oa{sv}', out_signature='h', async_callbacks=('reply', 'error'))
    def OpenPipeWireRemote(self, session, options, reply, error):
        # A socket no PipeWire answers on: the host must not wait for it where it cannot.
        ours, theirs = socket.socketpair()
        self.remotes.append(ours)
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        self.calls.append('OpenPipeWireRemote')
        later(reply, fd)

    # As the portal does: a point is refused unless it lies on a stream of the session, within the
    # size announced for it; after EndStream the session has none.
    @dbus.service.method(REMOTE, in_signature='oa{sv}udd')
    def NotifyPointerMotionAbsolute(self, session, options, node, x, y):
        if self.stream_ended or node != 40 or not (0 <= x < 640 and 0 <= y < 480):
            raise dbus.exceptions.DBusException('Invalid position', name='org.freedesktop.DBus.Error.AccessDenied')
        self.calls.append('NotifyPointerMotionAbsolute %d %d %d' % (node, x, y))

    @dbus.service.method(TEST)
    def EndStream(self):
        self.stream_ended = True

    @dbus.service.method(REMOTE, in_signature='oa{sv}iu')
    def NotifyKeyboardKeycode(self, session, options, code, state):
        self.calls.append('NotifyKeyboardKeycode %d %d' % (code, state))

    @dbus.service.method(TEST)
    def Stop(self):
        self.sessions[self.session]['object'].Closed({})

    # The monitor's mode changes (the layout's new size, the compositor's MonitorsChanged); with
    # `ends`, the compositor then ends the screencast of it, and the portal its session.
    @dbus.service.method(TEST, in_signature='iib')
    def ChangeMode(self, width, height, ends):
        compositor.change_mode(width, height)
        if ends:
            compositor.close_sessions()
            if self.session in self.sessions:
                self.sessions[self.session]['object'].Closed({})

    @dbus.service.method(TEST, out_signature='as')
    def Calls(self):
        return self.calls

    @dbus.service.method(CLIP, in_signature='oa{sv}')
    def RequestClipboard(self, session, options):
        s = self.sessions[session]
        if s['started']:
            raise dbus.exceptions.DBusException('the session has started', name='org.freedesktop.portal.Error.Failed')
        s['clipboard'] = True

    def enabled(self, session):
        s = self.sessions.get(session)
        if not s or not s['clipboard'] or not s['started']:
            raise dbus.exceptions.DBusException('no clipboard in this session',
                                                name='org.freedesktop.portal.Error.NotAllowed')

    @dbus.service.method(CLIP, in_signature='oa{sv}', async_callbacks=('reply', 'error'))
    def SetSelection(self, session, options, reply, error):
        self.enabled(session)
        self.offered = [str(t) for t in options.get('mime_types', [])]
        self.SelectionOwnerChanged(session, {'mime_types': dbus.Array(self.offered, signature='s'),
                                             'session_is_owner': True})
        later(reply)

    @dbus.service.method(CLIP, in_signature='ou', out_signature='h')
    def SelectionWrite(self, session, serial):
        self.enabled(session)
        read, write = os.pipe()
        if int(serial) == getattr(self, 'stuck_serial', None):
            self.stuck.append(read)
            read = None
        self.transfers[int(serial)] = read
        fd = dbus.types.UnixFd(write)
        os.close(write)
        return fd

    @dbus.service.method(CLIP, in_signature='oub')
    def SelectionWriteDone(self, session, serial, success):
        self.calls.append('SelectionWriteDone %d' % int(bool(success)))
        read = self.transfers.pop(int(serial))
        if read is None:
            return  # a paste that never read
        os.set_blocking(read, False)
        data = b''
        try:
            while chunk := os.read(read, 65536):
                data += chunk
        except BlockingIOError:
            pass
        os.close(read)
        if success:
            self.pasted = data.decode()

    @dbus.service.method(CLIP, in_signature='os', out_signature='h', async_callbacks=('reply', 'error'))
    def SelectionRead(self, session, mime, reply, error):
        self.enabled(session)
        read, write = os.pipe()
        if self.copied == '<stuck>':
            self.stuck.append(write)  # an application that never finishes writing
        else:
            data = self.copied.encode()
            threading.Thread(target=lambda: (writeAll(write, data), os.close(write)), daemon=True).start()
        fd = dbus.types.UnixFd(read)
        os.close(read)
        later(reply, fd)

    @dbus.service.signal(CLIP, signature='oa{sv}')
    def SelectionOwnerChanged(self, session, options):
        pass

    @dbus.service.signal(CLIP, signature='osu')
    def SelectionTransfer(self, session, mime, serial):
        pass

    @dbus.service.method(TEST, in_signature='s')
    def Copy(self, text):
        self.copied = text
        self.SelectionOwnerChanged(self.session, {
            'mime_types': dbus.Array(['text/html', 'text/plain;charset=utf-8'], signature='s'),
            'session_is_owner': False})

    @dbus.service.method(TEST)
    def Paste(self):
        self.serial += 1
        self.SelectionTransfer(self.session, 'text/plain;charset=utf-8', dbus.UInt32(self.serial))

    # An application pastes and never reads what the session writes.
    @dbus.service.method(TEST)
    def PasteStuck(self):
        self.serial += 1
        self.stuck_serial = self.serial
        self.SelectionTransfer(self.session, 'text/plain;charset=utf-8', dbus.UInt32(self.serial))

    @dbus.service.method(TEST, in_signature='d')
    def Slow(self, seconds):
        slow['seconds'] = float(seconds)

    # An application copies this many bytes.
    @dbus.service.method(TEST, in_signature='u')
    def CopyMany(self, count):
        self.Copy('x' * int(count))

    @dbus.service.method(TEST, out_signature='s')
    def Pasted(self):
        return self.pasted

    @dbus.service.method(TEST, out_signature='as')
    def Offered(self):
        return self.offered


def writeAll(fd, data):
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass  # the reader gave up


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
compositor = mutter_standin.Compositor(bus, portal.calls, later)
name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
GLib.MainLoop().run()
