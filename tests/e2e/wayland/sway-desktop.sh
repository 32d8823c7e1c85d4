#!/bin/bash
# A headless sway desktop for one test: sway on wlroots' headless backend, PipeWire, WirePlumber,
# and with PORTAL=1 the portal with the wlroots backend (ScreenCast only). sway refuses to run as
# root: run this as root and it makes the user vzsway, gives it RUNDIR and runs the desktop as it,
# on a bus of its own that root may use too, so that a test and the host reach it:
#   sway-desktop.sh RUNDIR [CMD...]
# RUNDIR/env holds the desktop's variables once it is ready; then CMD runs (as the user), or
# without CMD the desktop lasts until standard input closes. PORTALS=wlr leaves the GNOME backend
# out of the portal's reach (a pure wlroots system); otherwise the portal falls back to it for
# RemoteDesktop where it is installed.
RUNDIR=$(realpath -m "$1"); shift; mkdir -p "$RUNDIR"
USER_NAME=vzsway
if [ "$(id -u)" = 0 ]; then
  id "$USER_NAME" >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin "$USER_NAME" || exit 1
  rm -f "$RUNDIR/env"
  # The user runs copies of this script and its library, made in the run folder before it is the
  # user's: the checkout may lie in a folder it cannot enter (root's home, a user's home: 0700).
  here=$(cd "$(dirname "$0")" && pwd) && scripts=$(mktemp -d "$RUNDIR/scripts.XXXXXX") && cd "$scripts" &&
    cp "$here/${0##*/}" "$here/desktop-lib.sh" . || exit 1
  chown -R "$USER_NAME:" "$RUNDIR"; chmod 755 "$RUNDIR"
  # The bus is the user's; root may use it too.
  printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
    '<busconfig><include>/usr/share/dbus-1/session.conf</include>' \
    '<policy context="default"><allow user="root"/></policy></busconfig>' > "$RUNDIR/bus.conf"
  exec runuser -u "$USER_NAME" -- dbus-run-session --config-file="$RUNDIR/bus.conf" -- "$scripts/${0##*/}" "$RUNDIR" "$@"
fi
export XDG_RUNTIME_DIR=$RUNDIR/xdg-rt; rm -rf "$XDG_RUNTIME_DIR"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export HOME=$RUNDIR/home XDG_DATA_HOME=$RUNDIR/home/.local/share XDG_CONFIG_HOME=$RUNDIR/home/.config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME/sway" "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
. "$(dirname "$0")/desktop-lib.sh"
trap 'cleanup; exit 1' TERM INT HUP
printf 'output HEADLESS-1 mode 1920x1080 position 0 0\ndefault_border none\nfocus_follows_mouse no\n' \
  > "$XDG_CONFIG_HOME/sway/config"
# No chooser: the one output, nothing to approve.
printf '[screencast]\noutput_name=HEADLESS-1\nchooser_type=none\nmax_fps=30\n' \
  > "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
pipewire > "$RUNDIR/pipewire.log" 2>&1 &
wait_for test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail
wireplumber > "$RUNDIR/wireplumber.log" 2>&1 &
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 sway -d > "$RUNDIR/compositor.log" 2>&1 &
echo $! > "$RUNDIR/compositor.pid"
wait_for compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" || fail
export SWAYSOCK=$(compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" | head -1)
wait_for compgen -G "$XDG_RUNTIME_DIR/wayland-*.lock" || fail
WAYLAND_DISPLAY=$(basename "$(compgen -G "$XDG_RUNTIME_DIR/wayland-*.lock" | head -1)" .lock); export WAYLAND_DISPLAY
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail
dbus-update-activation-environment WAYLAND_DISPLAY SWAYSOCK XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE HOME \
  XDG_DATA_HOME XDG_CONFIG_HOME
if [ -n "$PORTAL" ]; then
  if [ "$PORTALS" = wlr ]; then
    mkdir -p "$RUNDIR/portals"
    cp /usr/share/xdg-desktop-portal/portals/wlr.portal /usr/share/xdg-desktop-portal/portals/gtk.portal "$RUNDIR/portals/"
    export XDG_DESKTOP_PORTAL_DIR=$RUNDIR/portals
  fi
  start_portals "/usr/libexec/xdg-desktop-portal-wlr" org.freedesktop.impl.portal.desktop.wlr xdpw.log ||
    fail
fi
publish_and_run 'DBUS_SESSION_BUS_ADDRESS|XDG_[A-Z_]*|WAYLAND_DISPLAY|SWAYSOCK|HOME' "$@"
