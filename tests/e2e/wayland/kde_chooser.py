#!/usr/bin/python3
# Answers KDE's screen-sharing chooser as a user would (see kde-desktop.sh): clicks the card of
# each real monitor (not "New Virtual Output") and presses Share, then prints "approved". The
# cards have no accessible action, so the click goes through a remote-desktop session of this
# program's own, which KDE grants an unsandboxed program without a dialog; the desktop's rule puts
# the portal's dialogs at 0,0 without a frame, so their window-relative positions are screen
# positions. Prints "ready" once it can click; --timeout seconds for the chooser to come.
import argparse, sys, time
import pyatspi

from accessible import nodes  # beside this file
from portal_pointer import start  # beside this file

parser = argparse.ArgumentParser()
parser.add_argument('--timeout', type=float, default=40)
args = parser.parse_args()

click = start()
print('ready', flush=True)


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
