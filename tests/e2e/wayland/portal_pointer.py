#!/usr/bin/python3
# A user's pointer on KDE's desktop (kde-desktop.sh), through a remote-desktop session of this
# program's own, which KDE grants an unsandboxed program without a dialog. As a module: start()
# opens the session and gives the click. As a program (one output): prints "ready" once it can
# point; then each line "click X Y" (desktop pixels) moves the pointer there, presses and
# releases the left button, and answers "clicked X Y".
import sys
import dbus, dbus.mainloop.glib
from gi.repository import GLib


def start():
    """Opens the session; returns click(x, y). Exits the program when KDE does not grant it."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()  # the session lives as long as this connection
    loop = GLib.MainLoop()
    desktop = bus.get_object('org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop')
    RD = dbus.Interface(desktop, 'org.freedesktop.portal.RemoteDesktop')
    SC = dbus.Interface(desktop, 'org.freedesktop.portal.ScreenCast')
    sender = bus.get_unique_name()[1:].replace('.', '_')
    counter = [0]

    def request(call, *args, options):
        """One portal request and its Response (code, results)."""
        counter[0] += 1
        token = 'pointer%d' % counter[0]
        options['handle_token'] = token
        path = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender, token)
        answer = {}

        def got(code, results):
            answer['code'], answer['results'] = int(code), results
            loop.quit()
        match = bus.add_signal_receiver(got, 'Response', 'org.freedesktop.portal.Request', None, path)
        call(*args, dbus.Dictionary(options, signature='sv'))
        GLib.timeout_add_seconds(20, loop.quit)
        loop.run()
        match.remove()
        if answer.get('code') != 0:
            sys.exit('the pointer session was not granted: %r' % answer)
        return answer['results']

    session = request(RD.CreateSession, options={'session_handle_token': 'pointer'})['session_handle']
    request(RD.SelectDevices, session, options={'types': dbus.UInt32(2)})
    # Absolute motion needs a stream, else the portal calls every position invalid.
    request(SC.SelectSources, session, options={'types': dbus.UInt32(1)})
    node = request(RD.Start, session, '', options={})['streams'][0][0]

    def click(x, y):
        RD.NotifyPointerMotionAbsolute(session, {}, dbus.UInt32(node), float(x), float(y))
        RD.NotifyPointerButton(session, {}, 0x110, dbus.UInt32(1))  # BTN_LEFT
        RD.NotifyPointerButton(session, {}, 0x110, dbus.UInt32(0))
    return click


if __name__ == '__main__':
    click = start()
    print('ready', flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 3 and words[0] == 'click':
            click(float(words[1]), float(words[2]))
            print('clicked %s %s' % (words[1], words[2]), flush=True)
