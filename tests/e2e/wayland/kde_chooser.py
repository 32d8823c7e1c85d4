#!/usr/bin/python3
# Answers KDE's screen-sharing chooser as a user would (see kde-desktop.sh): clicks the card of
# each real monitor (not "New Virtual Output") and presses Share, then prints "approved". The
# cards have no accessible action, so the click goes through a remote-desktop session of this
# program's own, which KDE grants an unsandboxed program without a dialog; the desktop's rule puts
# the portal's dialogs at 0,0 without a frame, so their window-relative positions are screen
# positions. Prints "ready" once it can click; --timeout seconds for the chooser to come.
import argparse, sys, time
import dbus, dbus.mainloop.glib
import pyatspi

from accessible import nodes  # beside this file
from gi.repository import GLib

parser = argparse.ArgumentParser()
parser.add_argument('--timeout', type=float, default=40)
args = parser.parse_args()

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
    token = 'chooser%d' % counter[0]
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


session = request(RD.CreateSession, options={'session_handle_token': 'chooser'})['session_handle']
request(RD.SelectDevices, session, options={'types': dbus.UInt32(2)})
# Absolute motion needs a stream, else the portal calls every position invalid.
request(SC.SelectSources, session, options={'types': dbus.UInt32(1)})
node = request(RD.Start, session, '', options={})['streams'][0][0]
print('ready', flush=True)


def click(x, y):
    RD.NotifyPointerMotionAbsolute(session, {}, dbus.UInt32(node), float(x), float(y))
    RD.NotifyPointerButton(session, {}, 0x110, dbus.UInt32(1))  # BTN_LEFT
    RD.NotifyPointerButton(session, {}, 0x110, dbus.UInt32(0))



def chooser():
    """The chooser's window once it shows its Share button and its cards."""
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        app = desk.getChildAtIndex(i)
        try:
            if app is None or app.name != 'xdg-desktop-portal-kde':
                continue
            for k in range(app.childCount):
                window = app.getChildAtIndex(k)
                if window is not None and window.name == 'Screen Sharing' and \
                        window.getState().contains(pyatspi.STATE_SHOWING):
                    return window
        except Exception:
            pass  # a window that goes away while it is read
    return None


def label(card):
    return next((a.name for a in nodes(card, []) if a.getRoleName() == 'label'), '')


def checked(card):
    return card.getState().contains(pyatspi.STATE_CHECKED)


# The parts are read anew each round: the window may still be moving to its place, and a click
# that missed leaves its card unchecked. Share is pressed once every card says it is chosen.
deadline = time.time() + args.timeout
shown = False
while time.time() < deadline:
    try:
        window = chooser()
        if window is None:
            if shown:
                break  # it took the answer
            time.sleep(0.2)
            continue
        shown = True
        tree = nodes(window, [])
        share = next((a for a in tree if a.getRoleName() == 'push button' and a.name == 'Share'), None)
        cards = [a for a in tree if a.getRoleName() == 'list item' and label(a) != 'New Virtual Output']
        if share is None or not cards:
            time.sleep(0.2)
            continue
        unchecked = [c for c in cards if not checked(c)]
        for card in unchecked:
            box = card.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            click(box.x + box.width / 2, box.y + box.height / 2)
        if unchecked:
            time.sleep(0.5)  # a card shows its click late: a second one would undo it
        if not unchecked:
            share.queryAction().doAction(0)
    except Exception:
        pass  # a window that goes away while it is read
    time.sleep(0.5)
print('approved' if shown and chooser() is None else 'no screen chooser answered', flush=True)
