#!/usr/bin/python3
# A GTK 4 window filling one monitor of the test desktop (the argument: its index in the
# desktop's list, default 0) that prints "shown WIDTH HEIGHT" once it fills it, then
# "at X Y" for every pointer motion over it, in the monitor's own logical coordinates with their
# fractions, and "down X Y" / "up X Y" for a button's press and release there. Ends when standard
# input closes.
import sys, threading
import gi
gi.require_version('Gtk', '4.0')
from gi.repository import GLib, Gtk

index = int(sys.argv[1]) if len(sys.argv) > 1 else 0
app = Gtk.Application(application_id='org.vuzorud.PointerLog%d' % index)


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title='pointer log %d' % index)
    motion = Gtk.EventControllerMotion()
    motion.connect('motion', lambda _c, x, y: print('at %.3f %.3f' % (x, y), flush=True))
    motion.connect('enter', lambda _c, x, y: print('at %.3f %.3f' % (x, y), flush=True))
    window.add_controller(motion)
    buttons = Gtk.GestureDrag()
    start = []
    buttons.connect('drag-begin', lambda _g, x, y: (start.clear(), start.extend((x, y)),
                                                    print('down %.3f %.3f' % (x, y), flush=True)))
    buttons.connect('drag-end', lambda _g, dx, dy: print('up %.3f %.3f' % (start[0] + dx, start[1] + dy), flush=True))
    window.add_controller(buttons)
    monitors = window.get_display().get_monitors()
    monitor = monitors.get_item(min(index, monitors.get_n_items() - 1))
    told = []

    def resized(*_):
        w, h = window.get_width(), window.get_height()
        geometry = monitor.get_geometry()
        if not told and (w, h) == (geometry.width, geometry.height):
            told.append(True)
            print('shown %d %d' % (w, h), flush=True)
    window.connect('notify::default-width', resized)
    window.connect('notify::default-height', resized)
    window.connect('notify::fullscreened', resized)
    window.connect('map', resized)
    GLib.timeout_add(100, lambda: (resized(), not told)[1])
    window.fullscreen_on_monitor(monitor)
    window.present()


app.connect('activate', activate)
threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(app.quit)), daemon=True).start()
app.run([])
