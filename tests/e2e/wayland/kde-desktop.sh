#!/bin/bash
# A headless KDE Plasma desktop for one test: KWin's virtual backend with OUTPUTS outputs (default 2,
# each 1920x1080, side by side; with SCALE=2 each has twice the pixels at that scale), PipeWire, WirePlumber, and with PORTAL=1 the portal with KDE's
# backend. Like desktop.sh, run it inside a bus of its own:
#   dbus-run-session -- kde-desktop.sh RUNDIR [CMD...]
# RUNDIR/env holds the desktop's variables once it is ready; then CMD runs, or without CMD the
# desktop lasts until standard input closes.
RUNDIR=$(realpath -m "$1"); shift; mkdir -p "$RUNDIR"; rm -f "$RUNDIR/env"
export XDG_RUNTIME_DIR=$RUNDIR/xdg-rt; rm -rf "$XDG_RUNTIME_DIR"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 WAYLAND_DISPLAY=wl-kde
export HOME=$RUNDIR/home XDG_DATA_HOME=$RUNDIR/home/.local/share XDG_CONFIG_HOME=$RUNDIR/home/.config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
unset DISPLAY
# The portal's dialogs at the top-left corner without a frame: a window-relative position read
# through the accessibility tree is then a screen position. An event viewer (wev) at 100,100 of
# the first monitor without a frame: a test knows where its events land. A window whose class
# names vz.right at 2100,100, on the second monitor.
rule() { printf '[%s]\nDescription=%s\nwmclass=%s\nwmclassmatch=2\nposition=%s\npositionrule=2\nnoborder=true\nnoborderrule=2\n\n' "$@"; }
{ printf '[General]\ncount=3\nrules=1,2,3\n\n'; rule 1 'portal dialog' portal.desktop.kde 0,0; rule 2 'event viewer' wev 100,100
  rule 3 'a window on the second monitor' vz.right 2100,100; } \
  > "$XDG_CONFIG_HOME/kwinrulesrc"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 QT_QPA_PLATFORM=wayland
# The portal's screen chooser wants two modules of the Plasma workspace, which is not installed
# here (it brings a whole desktop shell and a notification service of its own): stand-ins for them.
export QML2_IMPORT_PATH=$(realpath "$(dirname "$0")/qml")
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE HOME \
  XDG_DATA_HOME XDG_CONFIG_HOME QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_ACCESSIBILITY QT_QPA_PLATFORM KDE_FULL_SESSION \
  KDE_SESSION_VERSION QML2_IMPORT_PATH
. "$(dirname "$0")/desktop-lib.sh"
trap 'cleanup; exit 1' TERM INT HUP
pipewire > "$RUNDIR/pipewire.log" 2>&1 &
wait_for test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail
wireplumber > "$RUNDIR/wireplumber.log" 2>&1 &
# The installed binary carries a file capability that a container's bounding set may lack, and
# then will not start; a copy has none.
cp "$(command -v kwin_wayland)" "$RUNDIR/kwin_wayland"
# The size is the desktop's (logical); the scale multiplies the pixels.
"$RUNDIR/kwin_wayland" --virtual --output-count "${OUTPUTS:-2}" --width 1920 --height 1080 --scale "${SCALE:-1}" \
  --socket "$WAYLAND_DISPLAY" \
  --no-lockscreen --no-global-shortcuts --no-kactivities > "$RUNDIR/compositor.log" 2>&1 &
echo $! > "$RUNDIR/compositor.pid"
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail
wait_for owned org.kde.KWin || fail
if [ -n "$PORTAL" ]; then
  start_portals /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde org.freedesktop.impl.portal.desktop.kde xdpk.log ||
    fail
fi
publish_and_run 'DBUS_SESSION_BUS_ADDRESS|XDG_[A-Z_]*|WAYLAND_DISPLAY|HOME|QT_[A-Z_]*|QML2_IMPORT_PATH|KDE_[A-Z_]*' "$@"
