#!/usr/bin/python3
# A plain GTK 4 window, a Wayland client of the test desktop, whose application id (and title)
# is the argument: the desktop's window rules may place it by that; with --fullscreen after it,
# it asks for the whole screen. Prints "shown" once mapped; ends when standard input closes.
import sys, threading
import gi
gi.require_version('Gtk', '4.0')
from gi.repository import GLib, Gtk

name = sys.argv[1]
GLib.set_prgname(name)
app = Gtk.Application(application_id=name)


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title=name)
    window.set_default_size(400, 300)
    window.connect('map', lambda *_: print('shown', flush=True))
    if '--fullscreen' in sys.argv[2:]:
        window.fullscreen()
    window.present()


app.connect('activate', activate)
threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(app.quit)), daemon=True).start()
app.run([])
