#!/usr/bin/python3
# Answers the desktop portal's sharing dialogs as a user would, through the accessibility tree:
# allows remote interaction, selects the monitor rows and presses Share (or Cancel with --refuse).
# Runs in the test desktop's session (see desktop.sh); each answered dialog prints one line
# ("approved" or "refused"). Ends after --count dialogs, or runs until killed with --count 0.
import argparse, sys, time
import pyatspi

parser = argparse.ArgumentParser()
parser.add_argument('--refuse', action='store_true')
parser.add_argument('--count', type=int, default=1)
parser.add_argument('--timeout', type=float, default=30, help='seconds to wait for each dialog')
args = parser.parse_args()

def nodes(acc, out):
    out.append(acc)
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            nodes(child, out)
    return out

def last_word(a):
    return (a.name or '').split(' ')[-1]

def button(tree, word):
    return next((a for a in tree if a.getRoleName() == 'push button' and last_word(a) == word), None)

def find_dialog(deadline):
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
                        tree = nodes(window, [])
                        if button(tree, 'Share') is not None:
                            return tree
            except Exception:
                pass  # a dialog that goes away while it is read
        time.sleep(0.2)
    return None

answered = 0
while args.count == 0 or answered < args.count:
    tree = find_dialog(time.time() + (args.timeout if args.count else 10 ** 9))
    if tree is None:
        sys.exit('no portal dialog')
    if args.refuse:
        button(tree, 'Cancel').queryAction().doAction(0)
        print('refused', flush=True)
    else:
        for a in tree:
            st = a.getState()
            if a.getRoleName() == 'check box' and a.name == 'Allow remote interaction' \
                    and not st.contains(pyatspi.STATE_CHECKED):
                a.queryAction().doAction(0)
            if a.getRoleName() == 'list item' and a.name != 'Allow remote interaction' \
                    and not st.contains(pyatspi.STATE_SELECTED):
                a.parent.querySelection().selectChild(a.getIndexInParent())
        time.sleep(0.3)
        button(tree, 'Share').queryAction().doAction(0)
        print('approved', flush=True)
    answered += 1
    # The same dialog must not be answered twice: wait until it has gone.
    until = time.time() + 10
    while time.time() < until:
        try:
            if not tree[0].getState().contains(pyatspi.STATE_SHOWING):
                break
        except Exception:
            break
        time.sleep(0.1)
