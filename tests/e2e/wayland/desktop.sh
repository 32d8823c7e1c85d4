#!/bin/bash
# A headless Wayland desktop for one test: its own runtime folder, home, PipeWire, WirePlumber and
# compositor (headless mutter, or gnome-shell with SHELL_KIND=gnome-shell), PipeWire's PulseAudio
# server where it is installed (as desktops run it), and with PORTAL=1 the desktop portals. Run it inside a bus of its own:
#   dbus-run-session -- desktop.sh RUNDIR [CMD...]
# When the desktop is ready, RUNDIR/env holds its variables (NAME=value lines) for programs started
# from outside; then CMD runs, or without CMD the desktop lasts until standard input closes.
# MONITORS="1920x1080 1280x720" gives one virtual monitor per size (default 1920x1080); XWAYLAND=1
# lets the compositor run XWayland, whose X display (and its key) is then DISPLAY (XAUTHORITY) in
# RUNDIR/env. SCALE=2 lays the monitors out at that scale in logical pixels (the compositor's
# scaled framebuffers, as HiDPI laptops run it): each is then its size over SCALE on the desktop.
# A list ("2 1") gives each monitor its own scale, in the order of MONITORS (the last for the rest).
# PRIMARY=N makes the Nth monitor the primary one (default the first).
RUNDIR=$(realpath -m "$1"); shift; mkdir -p "$RUNDIR"; rm -f "$RUNDIR/env"
export XDG_RUNTIME_DIR=$RUNDIR/xdg-rt; rm -rf "$XDG_RUNTIME_DIR"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=wl-test
export HOME=$RUNDIR/home XDG_DATA_HOME=$RUNDIR/home/.local/share XDG_CONFIG_HOME=$RUNDIR/home/.config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
unset DISPLAY
# Before anything is D-Bus-activated (gnome-shell activates the permission store at start-up).
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE HOME \
  XDG_DATA_HOME XDG_CONFIG_HOME
. "$(dirname "$0")/desktop-lib.sh"
ping_name() { gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Peer.Ping; }
cleanup() { "$(dirname "$0")/portal.sh" stop "$RUNDIR"; end_jobs; }
trap 'cleanup; exit 1' TERM INT HUP
if [ "$SHELL_KIND" = gnome-shell ]; then  # logind mocked on a private system bus
  dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address=unix:path=$XDG_RUNTIME_DIR/system_bus \
    --nofork --nopidfile > "$RUNDIR/system-bus.log" 2>&1 &
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/system_bus
  wait_for test -S "$XDG_RUNTIME_DIR/system_bus" || fail
  /usr/bin/python3 -m dbusmock --system --template logind > "$RUNDIR/logind.log" 2>&1 &
  wait_for gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.DBus.Peer.Ping || fail
  gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.DBus.Mock.AddSession c1 seat0 "$(id -u)" "$(id -un)" true >/dev/null
  export XDG_SESSION_ID=c1
fi
pipewire > "$RUNDIR/pipewire.log" 2>&1 &
wait_for test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail
wireplumber > "$RUNDIR/wireplumber.log" 2>&1 &
if command -v pipewire-pulse > /dev/null && command -v pactl > /dev/null; then
  # Named outright, so that a PULSE_SERVER the caller has set leads nowhere else.
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  pipewire-pulse > "$RUNDIR/pipewire-pulse.log" 2>&1 &
  # Until WirePlumber has made an output the default, programs find nothing to play to or record.
  wait_for pactl get-source-volume @DEFAULT_MONITOR@ || fail
fi
# Set before the compositor reads it.
[ -n "$SCALE" ] && gsettings set org.gnome.mutter experimental-features "['scale-monitor-framebuffer']"
monitors=()
for m in ${MONITORS:-1920x1080}; do monitors+=(--virtual-monitor "$m"); done
x11=--no-x11; [ -n "$XWAYLAND" ] && x11=
${SHELL_KIND:-mutter} --headless --wayland $x11 --wayland-display=$WAYLAND_DISPLAY "${monitors[@]}" \
  > "$RUNDIR/compositor.log" 2>&1 &
echo $! > "$RUNDIR/compositor.pid"
[ "$SHELL_KIND" = gnome-shell ] && end_stuck_forks "$(cat "$RUNDIR/compositor.pid")" &
wait_for ping_name org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop || fail
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail
if [ -n "$SCALE$PRIMARY" ]; then
  /usr/bin/python3 - "${SCALE:-1}" "${PRIMARY:-1}" <<'PY' || fail
import sys, dbus
DC = 'org.gnome.Mutter.DisplayConfig'
dc = dbus.Interface(dbus.SessionBus().get_object(DC, '/org/gnome/Mutter/DisplayConfig'), DC)
scales, primary = [float(s) for s in sys.argv[1].split()], int(sys.argv[2])
serial, monitors, _, _ = dc.GetCurrentState()
logical, x = [], 0
for i, m in enumerate(monitors):
    scale = scales[min(i, len(scales) - 1)]
    mode = next(md for md in m[1] if md[6].get('is-current'))
    logical.append((x, 0, scale, dbus.UInt32(0), i + 1 == primary,
                    [(m[0][0], mode[0], dbus.Dictionary({}, signature='sv'))]))
    x += int(mode[1] / scale)
layout = {'layout-mode': dbus.UInt32(1)} if any(s != 1 for s in scales) else {}
dc.ApplyMonitorsConfig(serial, dbus.UInt32(1), logical, dbus.Dictionary(layout, signature='sv'))
PY
fi
if [ -n "$XWAYLAND" ]; then
  wait_for grep -q "Using public X11 display" "$RUNDIR/compositor.log" || fail
  export DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$RUNDIR/compositor.log")
  XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1); export XAUTHORITY
fi
if [ -n "$PORTAL" ]; then
  "$(dirname "$0")/portal.sh" start "$RUNDIR" || fail
fi
env | grep -E '^(DBUS_SESSION_BUS_ADDRESS|DBUS_SYSTEM_BUS_ADDRESS|XDG_[A-Z_]*|WAYLAND_DISPLAY|DISPLAY|XAUTHORITY|HOME|PULSE_SERVER)=' > "$RUNDIR/env.tmp"
mv "$RUNDIR/env.tmp" "$RUNDIR/env"
if [ $# -gt 0 ]; then "$@"; rc=$?; else cat > /dev/null; rc=0; fi
cleanup; exit $rc
