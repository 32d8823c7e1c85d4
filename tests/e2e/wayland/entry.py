#!/usr/bin/python3
# A GTK 4 window with one text entry that has the keyboard focus, for the text-focus test on the
# test desktop (see desktop.sh). GTK makes its accessibility tree itself; the application is
# "Entry Probe", named before GTK starts, which reads the name once.
import gi
from gi.repository import GLib
GLib.set_prgname('Entry Probe')
GLib.set_application_name('Entry Probe')
gi.require_version('Gtk', '4.0')
from gi.repository import Gtk

window = Gtk.Window(title='Entry Probe')
entry = Gtk.Entry()
window.set_child(entry)
window.present()
entry.grab_focus()
GLib.MainLoop().run()
