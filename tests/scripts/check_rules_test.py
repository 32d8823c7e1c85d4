#!/usr/bin/env python3
"""scripts/check-rules.py over a small tree made here: a clean tree passes, and every fault
planted in a copy of it is reported at its line, with nothing else.

Usage: check_rules_test.py [path of check-rules.py]
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-rules.py"))

# A host role with guides, a client, the platform with both desktop backends and its handle
# owners, kit, the networking library and a test: everything here keeps the rules, and every
# folder of the product has its guide.
CLEAN = {
    "app/host/README.md": "# host\n\nMay use: `capture/`, `session/`, kit and platform.\n",
    "app/host/HostLog.h": "#pragma once\n",
    "app/host/MainActor.h": "#pragma once\n",
    "app/host/Controller.cpp": '#include "app/host/session/Session.h"\n',
    "app/host/capture/README.md": "# capture\n\nPictures. May use: platform, kit, the log, `x11/` and\n"
                                  "`services/Covers.h` (a capture leaves the covers out, and so on).\n",
    "app/host/capture/Source.h": '#pragma once\n#include <vector>\n#include "BuildConfig.h"\n'
                                 '#include "base/Handles.h"\n#include "kit/Frame.h"\n'
                                 '#include "platform/Screen.h"\n#include "app/host/HostLog.h"\n'
                                 '#include "app/host/services/Covers.h"\n#include "app/host/capture/x11/Grab.h"\n',
    "app/host/capture/Grabber.h": "#pragma once\n",
    "app/host/capture/x11/README.md": "May use: `Source.h`.\n",
    "app/host/capture/x11/Grab.h": '#pragma once\n#include "app/host/capture/Source.h"\n',
    "app/host/services/README.md": "May use: `capture/` (displays), platform, kit, the log.\n",
    "app/host/services/Covers.h": '#pragma once\n#include "app/host/capture/Grabber.h"\n',
    "app/host/services/Sound.h": "#pragma once\n",
    "app/host/session/README.md": "May use: `capture/`, `services/`, the log and the main actor, kit and link.\n",
    "app/host/session/Session.h": '#pragma once\n#include "app/host/MainActor.h"\n#include "app/host/services/Sound.h"\n',
    "app/host/session/Session.cpp": '#include "app/host/session/Session.h"\n'
                                    "Task<int> Session::run() {\n  auto ready = co_await wait();\n"
                                    "  if (ready) co_return 1;\n  co_return 0;\n}\n",
    "app/host/video/README.md": "May use: `capture/Source.h` (the source interface only), kit.\n",
    "app/host/video/Stream.cpp": '#include "app/host/capture/Source.h"\n#include "kit/Frame.h"\n',
    "app/host/ui/README.md": "May use: kit and the log.\n",
    "app/host/ui/Status.h": '#pragma once\n#include "app/host/HostLog.h"\n',
    "app/client/README.md": "May use: kit.\n",
    "app/client/View.h": "#pragma once\n",
    "app/client/View.cpp": '#include "app/client/View.h"\n#include "kit/Frame.h"\n',
    "base/README.md": "May use: nothing.\n",
    "base/Handles.h": "#pragma once\ninline void shut(int fd) { close(fd); }\n",
    "base/Utf8.h": "#pragma once\n#include <string>\n",
    "kit/README.md": "May use: nothing.\n",
    "kit/Frame.h": "#pragma once\n",
    "kit/protocol/README.md": "May use: nothing.\n",
    "kit/protocol/Message.h": "#pragma once\n",
    "kit/media/README.md": "May use: `protocol/`.\n",
    "kit/media/Picture.h": '#pragma once\n#include "kit/protocol/Message.h"\n',
    "link/src/README.md": "May use: `quic/quic.h` (not its internals).\n",
    "link/src/session.cpp": '#include "link/src/quic/quic.h"\n',
    "link/src/quic/README.md": "May use: nothing.\n",
    "link/src/quic/quic.h": "#pragma once\n",
    "link/src/quic/internal.h": "#pragma once\n",
    "link/src/quic/connection.cpp": '#include "link/src/quic/internal.h"\n#include "link/src/quic/quic.h"\n',
    "platform/README.md": "May use: kit.\n",
    "platform/Screen.h": '#pragma once\n#include "kit/Frame.h"\n',
    "platform/linux/README.md": "May use: nothing.\n",
    "platform/linux/x11/README.md": "May use: platform.\n",
    "platform/linux/wayland/README.md": "May use: platform.\n",
    "platform/linux/DBus.h": "#pragma once\ninline void drop(DBusMessage* m) { dbus_message_unref(m); }\n",
    "platform/linux/Handles.cpp": "void XReplyFree::operator()(void* p) const { XFree(p); }\n",
    "platform/linux/x11/Grab.cpp": '#include <X11/Xlib.h>\n#include "platform/Screen.h"\n#include "platform/linux/Handles.h"\n',
    "platform/linux/wayland/Portal.cpp": '#include "platform/Screen.h"\n#include "platform/linux/DBus.h"\n',
    "tests/app/host/session_test.cpp": '#include "app/host/session/Session.h"\n#include "app/client/View.h"\n'
                                       "void f(int fd) { close(fd); }\n",
}

# (file, line added at its end, what the report must say about that line)
FAULTS = [
    ("platform/Screen.h", '#include "app/host/HostLog.h"', "platform never includes app"),
    ("platform/linux/x11/Grab.cpp", '#include "link/Quic.h"', "platform never includes app, link"),
    ("app/host/video/Stream.cpp", '#include "app/host/session/Session.h"',
     'which app/host/video/README.md does not list under "May use"'),
    # A file named in a guide allows that file only, not its folder.
    ("app/host/video/Stream.cpp", '#include "app/host/capture/Grabber.h"', "app/host/video/README.md does not list"),
    ("app/host/capture/Source.h", '#include "app/host/services/Sound.h"', "app/host/capture/README.md does not list"),
    ("app/host/capture/x11/Grab.h", '#include "app/host/MainActor.h"', "app/host/capture/x11/README.md does not list"),
    # A folder below another with a guide of its own is used only as its guide lists it.
    ("app/host/Controller.cpp", '#include "app/host/ui/Status.h"', "app/host/README.md does not list"),
    ("kit/protocol/Message.h", '#include "kit/media/Picture.h"', "kit/protocol/README.md does not list"),
    ("link/src/session.cpp", '#include "link/src/quic/internal.h"', "link/src/README.md does not list"),
    ("app/host/Controller.cpp", '#include "app/client/View.h"', "the host never includes the client"),
    ("app/client/View.cpp", '#include "app/host/HostLog.h"', "the client never includes the host"),
    ("platform/linux/x11/Grab.cpp", '#include "platform/linux/wayland/Portal.h"', "the X11 backend never includes the Wayland one"),
    ("platform/linux/wayland/Portal.cpp", '#include "platform/linux/x11/Grab.h"', "the Wayland backend never includes the X11 one"),
    # The app reaches the desktop through the object it is handed, never through a backend.
    ("app/host/capture/Source.h", '#include "platform/linux/wayland/Portal.h"', "the app never includes platform/linux/"),
    ("app/client/View.cpp", '#include "platform/linux/Handles.h"', "the app never includes platform/linux/"),
    ("kit/Frame.h", '#include "platform/Screen.h"', "kit never includes platform"),
    ("base/Utf8.h", '#include "kit/Frame.h"', "base includes no layer above it"),
    ("base/Utf8.h", "void drop(int fd) { close(fd); }", "a file descriptor released by hand"),
    ("base/Utf8.h", "Task<void> f() { if (co_await g()) co_return; }", "co_await inside the condition of `if`"),
    ("app/host/capture/Source.h", "#include <X11/Xlib.h>", "only platform includes the desktop's"),
    ("platform/linux/wayland/Portal.cpp", "void f(DBusMessage* reply) { if (reply) dbus_message_unref(reply); }",
     "a D-Bus message released by hand"),
    ("platform/linux/wayland/Portal.cpp", "void f(DBusConnection* c) { dbus_connection_unref(c); }",
     "a D-Bus connection released by hand"),
    ("platform/linux/x11/Grab.cpp", "void g(unsigned char* data) { XFree(data); }", "memory from Xlib released by hand"),
    ("app/host/session/Session.cpp", "Task<void> Session::again() { if (co_await wait()) co_return; }",
     "co_await inside the condition of `if`"),
    ("app/host/session/Session.cpp", "Task<void> Session::both() { bool b = ok && co_await wait(); }",
     "co_await as an operand of `&&`"),
    # A path that climbs passes every layer by: the guides would never see what it names.
    ("kit/media/Picture.h", '#include "../../platform/Screen.h"', "climbs with ../"),
    ("link/src/session.cpp", '#include "quic/../quic/internal.h"', "climbs with ../"),
    ("tests/app/host/session_test.cpp", "#include <../support/Wait.h>", "climbs with ../"),
]

# (guide, its "May use" sentence, what the report must say about the guide)
BAD_GUIDES = [
    ("app/host/video/README.md", "May use: kit, the weather.", 'names "the weather" under "May use", a word'),
    ("app/host/services/README.md", "May use: `capture/Gone.h`, kit.", "names `capture/Gone.h` under \"May use\", which is not in the tree"),
    ("app/host/session/README.md", "May use: kit and the settings.", "(HostSettings), which is not in app/host"),
]


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def check(root):
    run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines()


class CheckRulesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            self.assertEqual(check(root), (0, []))

    def test_every_planted_fault_is_reported_at_its_line(self):
        files = dict(CLEAN)
        expected = []
        for rel, added, why in FAULTS:
            files[rel] += added + "\n"
            expected.append((rel, files[rel].count("\n"), why))
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            status, lines = check(root)
        self.assertEqual(status, 1)
        for rel, line, why in expected:
            prefix = "%s:%d: " % (rel, line)
            self.assertTrue(any(l.startswith(prefix) and why in l for l in lines),
                            "%s%s not reported in:\n%s" % (prefix, why, "\n".join(lines)))
        self.assertEqual(len(lines), len(expected), "\n".join(lines))

    def test_parts_of_a_folder_that_include_each_other_are_reported_at_both_includes(self):
        files = dict(CLEAN)
        # connection.cpp includes internal.h; internal.h reaching back (through quic.h) closes a cycle.
        files["link/src/quic/quic.h"] += '#include "link/src/quic/connection.h"\n'
        files["link/src/quic/internal.h"] += '#include "link/src/quic/quic.h"\n'
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            status, lines = check(root)
        self.assertEqual(status, 1)
        self.assertEqual(sorted(l.split(": ")[0] for l in lines),
                         ["link/src/quic/connection.cpp:1", "link/src/quic/connection.cpp:2",
                          "link/src/quic/internal.h:2", "link/src/quic/quic.h:2"], "\n".join(lines))
        self.assertTrue(all("include one way" in l for l in lines), "\n".join(lines))

    def test_folder_without_a_guide_is_reported_and_held_by_the_guide_above(self):
        files = dict(CLEAN)
        del files["app/host/capture/x11/README.md"]
        files["app/host/capture/x11/Grab.h"] += '#include "app/host/MainActor.h"\n'
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            status, lines = check(root)
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 2, "\n".join(lines))
        self.assertTrue(lines[0].startswith("app/host/capture/x11/Grab.h:3: ") and
                        "app/host/capture/README.md does not list" in lines[0], lines[0])
        self.assertTrue(lines[1].startswith("app/host/capture/x11/README.md:1: ") and "no guide" in lines[1], lines[1])

    def test_guide_without_a_may_use_line_is_no_guide(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(CLEAN, **{"kit/protocol/README.md": "# protocol\n\nMessages.\n"}))
            self.assertEqual(check(root), (1, ['kit/protocol/README.md:1: the folder has no guide with a "May use" '
                                               'line (every product folder has one)']))

    def test_guide_that_names_what_the_check_cannot_place_is_reported(self):
        for guide, sentence, why in BAD_GUIDES:
            with self.subTest(guide=guide), tempfile.TemporaryDirectory() as root:
                make_tree(root, dict(CLEAN, **{guide: "# guide\n\n" + sentence + "\n"}))
                status, lines = check(root)
                self.assertEqual(status, 1)
                self.assertIn("%s:3: " % guide, "\n".join(lines))
                self.assertTrue(any(why in l for l in lines), "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
