#!/usr/bin/python3
# A desktop portal that only takes remote-desktop input calls, on the session bus it is started
# on, and says on standard output what arrived and when it answered, a line each:
#   "down K" / "up K" as a key's press / release arrives (K in hex), "answered down K" ... as it
#   answers, "moved DX DY" for relative motion.
# A press is answered only once its release came (or 3 s passed), as a desktop too busy to answer
# at once would. Keysym 0xdead is refused; 0xbeef is never answered; the press of 0xf00d is
# answered after its release; 0xbead's press and release are both answered after 1.5 s. Prints "ready" once it owns the portal's name.
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


def say(line):
    print(line, flush=True)


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.held = {}  # keysym -> the press's answer, not yet given

    def answer_press(self, sym):
        ok = self.held.pop(sym, None)
        if ok:
            say('answered down %x' % sym)
            ok()
        return False

    @dbus.service.method('org.freedesktop.portal.RemoteDesktop', in_signature='oa{sv}iu', out_signature='',
                         async_callbacks=('ok', 'err'))
    def NotifyKeyboardKeysym(self, session, options, keysym, state, ok, err):
        sym = int(keysym) & 0xffffffff
        say(('down %x' if state else 'up %x') % sym)
        if sym == 0xdead:
            return err(dbus.exceptions.DBusException('Invalid key', name='org.freedesktop.DBus.Error.InvalidArgs'))
        if sym == 0xbeef:
            return
        if sym == 0xbead:
            GLib.timeout_add(1500, lambda: (say(('answered down %x' if state else 'answered up %x') % sym), ok(), False)[2])
            return
        if state:
            self.held[sym] = ok
            GLib.timeout_add(3000, self.answer_press, sym)
            return
        if sym == 0xf00d:
            say('answered up %x' % sym)
            ok()
            self.answer_press(sym)
            return
        self.answer_press(sym)
        say('answered up %x' % sym)
        ok()

    @dbus.service.method('org.freedesktop.portal.RemoteDesktop', in_signature='oa{sv}dd', out_signature='')
    def NotifyPointerMotion(self, session, options, dx, dy):
        say('moved %g %g' % (dx, dy))


portal = Portal()
name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
say('ready')
GLib.MainLoop().run()
