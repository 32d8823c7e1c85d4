#!/usr/bin/python3
# Answers the desktop portal's sharing dialogs as a user would, through the accessibility tree:
# allows remote interaction, selects the monitor rows and presses Share (or Cancel with --refuse).
# Runs in the test desktop's session (see desktop.sh); each answered dialog prints one line
# ("approved" or "refused"). Ends after --count dialogs, or runs until killed with --count 0.
import argparse, sys, time
import pyatspi

from accessible import nodes  # beside this file

parser = argparse.ArgumentParser()
parser.add_argument('--refuse', action='store_true')
parser.add_argument('--count', type=int, default=1)
parser.add_argument('--timeout', type=float, default=30, help='seconds to wait for each dialog')
args = parser.parse_args()

def last_word(a):
    return (a.name or '').split(' ')[-1]

def button(tree, word):
    return next((a for a in tree if a.getRoleName() == 'push button' and last_word(a) == word), None)

def find_dialog(deadline):
    """The dialog's window once it shows its Share button."""
    while time.time() < deadline:
        desk = pyatspi.Registry.getDesktop(0)
        for i in range(desk.childCount):
            app = desk.getChildAtIndex(i)
            try:
                if app is not None and app.name == 'xdg-desktop-portal-gnome':
                    for k in range(app.childCount):
                        window = app.getChildAtIndex(k)
                        if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
                            continue
                        if button(nodes(window, []), 'Share') is not None:
                            return window
            except Exception:
                pass  # a dialog that goes away while it is read
        time.sleep(0.2)
    return None

SWITCH = 'Allow remote interaction'


def is_switch(a):
    return a.getRoleName() == 'check box' and a.name == SWITCH


def is_monitor(a):
    return a.getRoleName() == 'list item' and a.name != SWITCH


def has(a, state):
    return a.getState().contains(state)


def approve(window, deadline):
    """Allows remote interaction and selects every monitor row, then presses Share once the dialog
    shows all of that. Its parts are read anew each round: a loaded desktop may show the buttons
    before the rows and the switch, or take a toggle late, and Share is pressed only on what the
    dialog itself says is chosen. The remote-desktop dialog has the switch; the screen-share one
    has none. True once Share was pressed."""
    remote = window.name == 'Remote desktop'
    toggled = {}  # when each switch was toggled, so that a late one is not toggled back
    seen = None
    while time.time() < deadline:
        tree = nodes(window, [])
        switches = [a for a in tree if is_switch(a)]
        monitors = [a for a in tree if is_monitor(a)]
        chosen = all(has(a, pyatspi.STATE_CHECKED) for a in switches) and \
            all(has(a, pyatspi.STATE_SELECTED) for a in monitors)
        # The same rows and switch as the last round: the dialog is whole.
        shape = (len(switches), len(monitors))
        if chosen and monitors and (switches or not remote) and shape == seen:
            button(tree, 'Share').queryAction().doAction(0)
            return True
        seen = shape
        for i, a in enumerate(switches):
            if not has(a, pyatspi.STATE_CHECKED) and time.time() - toggled.get(i, 0) > 2:
                a.queryAction().doAction(0)
                toggled[i] = time.time()
        for a in monitors:
            if not has(a, pyatspi.STATE_SELECTED):
                a.parent.querySelection().selectChild(a.getIndexInParent())
        time.sleep(0.3)
    return False

answered = 0
while args.count == 0 or answered < args.count:
    window = find_dialog(time.time() + (args.timeout if args.count else 10 ** 9))
    if window is None:
        sys.exit('no portal dialog')
    if args.refuse:
        button(nodes(window, []), 'Cancel').queryAction().doAction(0)
        print('refused', flush=True)
    elif approve(window, time.time() + args.timeout):
        print('approved', flush=True)
    else:
        sys.exit('the dialog never showed remote interaction allowed and every monitor chosen')
    answered += 1
    # The same dialog must not be answered twice: wait until it has gone.
    until = time.time() + 10
    while time.time() < until:
        try:
            if not window.getState().contains(pyatspi.STATE_SHOWING):
                break
        except Exception:
            break
        time.sleep(0.1)
