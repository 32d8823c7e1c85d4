#!/usr/bin/python3
# A user at the test desktop (see desktop.sh), through the compositor's own remote-desktop
# interface (org.gnome.Mutter.RemoteDesktop, no dialog): it moves and clicks the pointer, scrolls,
# types, copies and pastes, and takes screenshots from the compositor's screencast of the
# monitor. Commands come one a line on standard input; each prints one answer line:
#   move X Y | rel DX DY | click [BUTTON] | scroll STEPS | keys CODE[+CODE...]
#   copy TEXT | paste | shot PATH | rotate TRANSFORM | add WIDTHxHEIGHT | unplug | stop-sharing
# "keys" presses evdev key codes in order and releases them in reverse. "paste" answers with
# "paste TEXT" once an application has copied text. "shot" writes the monitor as raw RGB (3 bytes a
# pixel) at its size on the desktop and answers "shot WIDTH HEIGHT". "rotate" turns the monitor (0 upright, 1 a
# quarter turn, as the compositor's display configuration counts) and answers "rotated WIDTH
# HEIGHT". "add" plugs in a monitor of that size (a virtual one, while this program runs) and
# answers "added"; "unplug" takes those away again and answers "unplugged". "stop-sharing" clicks
# GNOME Shell's screen-sharing indicator in its top bar, the user's Stop (which ends this program's
# own session too: it makes a new one), and answers "stopped". Starts with "ready WIDTH HEIGHT".
import os, subprocess, sys, threading
import dbus, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()  # the sessions live as long as this connection
RD, SC = 'org.gnome.Mutter.RemoteDesktop', 'org.gnome.Mutter.ScreenCast'
DC = 'org.gnome.Mutter.DisplayConfig'
PROPS = 'org.freedesktop.DBus.Properties'
loop = GLib.MainLoop()


def sv(d):
    return dbus.Dictionary(d, signature='sv')


def wait(seconds, until=lambda: False):
    deadline = GLib.get_monotonic_time() + int(seconds * 1e6)
    ctx = loop.get_context()
    while GLib.get_monotonic_time() < deadline and not until():
        ctx.iteration(False) or GLib.usleep(5000)


def connect():
    """The remote-desktop session with its screencast of the monitor; made anew when a change of
    the monitors made the compositor close them."""
    global rd_obj, rd, stream, width, height
    if rd is not None:
        try:
            rd.Stop()
        except dbus.DBusException:
            pass  # already closed
    rd_obj = bus.get_object(RD, dbus.Interface(bus.get_object(RD, '/org/gnome/Mutter/RemoteDesktop'), RD)
                            .CreateSession())
    rd = dbus.Interface(rd_obj, RD + '.Session')
    sid = rd_obj.Get(RD + '.Session', 'SessionId', dbus_interface=PROPS)
    sc = dbus.Interface(bus.get_object(SC, dbus.Interface(bus.get_object(SC, '/org/gnome/Mutter/ScreenCast'), SC)
                                       .CreateSession(sv({'remote-desktop-session-id': sid}))), SC + '.Session')
    stream = sc.RecordMonitor('', sv({'cursor-mode': dbus.UInt32(1)}))
    node.clear()
    bus.add_signal_receiver(lambda n: node.append(int(n)), 'PipeWireStreamAdded', SC + '.Stream', None, stream)
    rd.Start()
    # A shell still starting on a busy machine takes its time to offer the stream; the caller waits a minute.
    wait(45, lambda: node)
    if not node:
        sys.exit('no screencast stream')
    size = bus.get_object(SC, stream).Get(SC + '.Stream', 'Parameters', dbus_interface=PROPS)['size']
    width, height = int(size[0]), int(size[1])
    # The first key only makes the compositor's virtual keyboard.
    key(42, True)
    key(42, False)
    wait(0.3)
    rd.EnableClipboard(sv({}))
    bus.add_signal_receiver(owner_changed, 'SelectionOwnerChanged', RD + '.Session', None, rd_obj.object_path)
    bus.add_signal_receiver(transfer, 'SelectionTransfer', RD + '.Session', None, rd_obj.object_path)


node, rd = [], None


def key(code, down):
    rd.NotifyKeyboardKeycode(dbus.UInt32(code), down)


copied = {'text': None, 'offered': None}


def owner_changed(options):
    if not bool(options.get('session-is-owner', False)):
        copied['offered'] = True


def transfer(mime, serial):
    fd = rd.SelectionWrite(serial).take()
    os.set_blocking(fd, True)
    with os.fdopen(fd, 'wb') as f:
        f.write((copied['text'] or '').encode())
    rd.SelectionWriteDone(serial, True)


connect()


def rotate(transform):
    """Turns the one monitor (transform 1 is 90 degrees); True once the compositor applied it."""
    dc = dbus.Interface(bus.get_object(DC, '/org/gnome/Mutter/DisplayConfig'), DC)
    serial, monitors, _, _ = dc.GetCurrentState()
    connector = monitors[0][0][0]
    mode = next(m[0] for m in monitors[0][1] if m[6].get('is-current'))
    changed = []
    match = bus.add_signal_receiver(lambda: changed.append(1), 'MonitorsChanged', DC, None, None)
    dc.ApplyMonitorsConfig(serial, dbus.UInt32(1), [(0, 0, 1.0, dbus.UInt32(transform), True,
                                                     [(connector, mode, sv({}))])], sv({}))
    wait(10, lambda: changed)
    match.remove()
    return bool(changed)


monitors = []


def add_monitor(w, h):
    """A virtual monitor of the compositor's own, as big as its PipeWire consumer asks; True once
    the compositor shows it."""
    session = dbus.Interface(bus.get_object(SC, dbus.Interface(bus.get_object(SC, '/org/gnome/Mutter/ScreenCast'), SC)
                                            .CreateSession(sv({}))), SC + '.Session')
    path = session.RecordVirtual(sv({'cursor-mode': dbus.UInt32(1)}))
    added, changed = [], []
    bus.add_signal_receiver(lambda n: added.append(int(n)), 'PipeWireStreamAdded', SC + '.Stream', None, path)
    match = bus.add_signal_receiver(lambda: changed.append(1), 'MonitorsChanged', DC, None, None)
    session.Start()
    wait(10, lambda: added)
    if added:
        monitors.append((session, subprocess.Popen(
            ['gst-launch-1.0', '-q', 'pipewiresrc', 'path=%d' % added[0], '!',
             'video/x-raw,width=%d,height=%d,max-framerate=60/1' % (w, h), '!', 'fakesink'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        wait(10, lambda: changed)
    match.remove()
    return bool(changed)


def unplug():
    """Takes away the monitors plugged in by add_monitor; True once the compositor shows them gone."""
    changed = []
    match = bus.add_signal_receiver(lambda: changed.append(1), 'MonitorsChanged', DC, None, None)
    for session, consumer in monitors:
        consumer.terminate()
        consumer.wait()
        session.Stop()
    had = bool(monitors)
    monitors.clear()
    wait(10, lambda: changed or not had)
    match.remove()
    return bool(changed) or not had


def stop_sharing():
    """Clicks the shell's Stop of every sharing, found by its accessible name; True once this
    program's own session, which the Stop ends with the others, is closed and made anew. The
    indicator moves while the top bar settles (one sharing more or less beside it): a click that
    found it elsewhere reads its place again, as a user would look again."""
    import pyatspi
    from accessible import nodes  # beside this file
    closed = []
    match = bus.add_signal_receiver(lambda: closed.append(1), 'Closed', RD + '.Session', None, rd_obj.object_path)
    for _ in range(3):
        found = None
        deadline = GLib.get_monotonic_time() + 10 * 1000000
        while found is None and GLib.get_monotonic_time() < deadline:
            desk = pyatspi.Registry.getDesktop(0)
            for i in range(desk.childCount):
                app = desk.getChildAtIndex(i)
                if app is not None and app.name == 'gnome-shell':
                    found = next((a for a in nodes(app, []) if a.name == 'Stop Screen Sharing' and
                                  a.getState().contains(pyatspi.STATE_SHOWING)), None)
            if found is None:
                wait(0.2)
        if found is None:
            break
        box = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # The compositor divides an absolute point on a monitor of the logical layout by its scale.
        dc = dbus.Interface(bus.get_object(DC, '/org/gnome/Mutter/DisplayConfig'), DC)
        _, _, logical, _ = dc.GetCurrentState()
        scale = next((float(l[2]) for l in logical if l[0] == 0 and l[1] == 0), 1.0)
        try:
            rd.NotifyPointerMotionAbsolute(stream, scale * (box.x + box.width / 2), scale * (box.y + box.height / 2))
            wait(0.2)
            rd.NotifyPointerButton(0x110, True)
            rd.NotifyPointerButton(0x110, False)
        except dbus.DBusException:
            pass  # the press stopped this session already
        wait(5, lambda: closed)
        if closed:
            break
    match.remove()
    if not closed:
        return False
    connect()
    return True


def shot(path):
    # The compositor sends a frame only on a change: nudge the pointer until one arrives.
    tmp = path + '.part'
    # In the desktop's logical pixels: a scaled monitor's pictures are finer.
    gst = subprocess.Popen(['gst-launch-1.0', '-q', 'pipewiresrc', 'path=%d' % node[0], 'num-buffers=1', '!',
                            'videoconvert', '!', 'videoscale', '!',
                            'video/x-raw,format=RGB,width=%d,height=%d' % (width, height), '!', 'filesink',
                            'location=' + tmp],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    step = 1
    while gst.poll() is None:
        rd.NotifyPointerMotionRelative(float(step), 0.0)
        step = -step
        wait(0.1)
    ok = gst.returncode == 0 and os.path.exists(tmp) and os.path.getsize(tmp) == width * height * 3
    if ok:
        os.replace(tmp, path)
    return ok


def command(line):
    words = line.split(' ', 1)
    verb, rest = words[0], (words[1] if len(words) > 1 else '')
    if verb == 'move':
        x, y = rest.split()
        rd.NotifyPointerMotionAbsolute(stream, float(x), float(y))
        return 'moved'
    if verb == 'rel':
        dx, dy = rest.split()
        rd.NotifyPointerMotionRelative(float(dx), float(dy))
        return 'moved'
    if verb == 'click':
        button = int(rest or 0x110)
        rd.NotifyPointerButton(button, True)
        rd.NotifyPointerButton(button, False)
        return 'clicked'
    if verb == 'scroll':
        rd.NotifyPointerAxisDiscrete(dbus.UInt32(0), int(rest))
        return 'scrolled'
    if verb == 'keys':
        codes = [int(c) for c in rest.split('+')]
        for c in codes:
            key(c, True)
        for c in reversed(codes):
            key(c, False)
        return 'typed'
    if verb == 'copy':
        copied['text'] = rest
        rd.SetSelection(sv({'mime-types': dbus.Array(['text/plain;charset=utf-8', 'text/plain'], signature='s')}))
        return 'copied'
    if verb == 'paste':
        wait(10, lambda: copied['offered'])
        if not copied['offered']:
            return 'paste-none'
        copied['offered'] = None
        fd = rd.SelectionRead('text/plain;charset=utf-8').take()
        os.set_blocking(fd, True)
        with os.fdopen(fd, 'rb') as f:
            return 'paste ' + f.read().decode(errors='replace')
    if verb == 'rotate':
        if not rotate(int(rest)):
            return 'rotate-failed'
        connect()  # the compositor closed the sessions recording the monitor as it was
        return 'rotated %d %d' % (width, height)
    if verb == 'add':
        w, h = rest.split('x')
        return 'added' if add_monitor(int(w), int(h)) else 'add-failed'
    if verb == 'unplug':
        return 'unplugged' if unplug() else 'unplug-failed'
    if verb == 'stop-sharing':
        return 'stopped' if stop_sharing() else 'stop-failed'
    if verb == 'shot':
        return 'shot %d %d' % (width, height) if shot(rest) else 'shot-failed'
    return 'unknown ' + verb


lines = []


def read_stdin():
    for line in sys.stdin:
        lines.append(line.rstrip('\n'))
    lines.append(None)


threading.Thread(target=read_stdin, daemon=True).start()
print('ready %d %d' % (width, height), flush=True)
while True:
    wait(0.05, lambda: lines)
    if not lines:
        continue
    line = lines.pop(0)
    if line is None:
        break
    try:
        print(command(line), flush=True)
    except dbus.DBusException as e:
        print('error ' + e.get_dbus_name(), flush=True)
