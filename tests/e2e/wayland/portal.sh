#!/bin/bash
# The desktop portals of a test desktop (see desktop.sh), started or stopped on their own, so that a
# test can take them away mid-session and bring them back. The session's variables must be set.
#   portal.sh start RUNDIR | portal.sh stop RUNDIR
#   portal.sh close RUNDIR: the backend (PORTAL_BACKEND, GNOME's unless named) ends every session of
#   its own accord, as the desktop's Stop
#   does; the portal's caller is not told.
RUNDIR=$2
NAMES="org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome"
. "$(dirname "$0")/desktop-lib.sh"
case $1 in
start)
  # Their pids too: one that never takes its name is not found by it.
  /usr/libexec/xdg-desktop-portal-gnome >> "$RUNDIR/xdpg.log" 2>&1 &
  echo $! > "$RUNDIR/xdpg.pid"
  wait_for owned org.freedesktop.impl.portal.desktop.gnome || exit 1
  /usr/libexec/xdg-desktop-portal -v >> "$RUNDIR/xdp.log" 2>&1 &
  echo $! > "$RUNDIR/xdp.pid"
  wait_for owned org.freedesktop.portal.Desktop || exit 1 ;;
stop)
  # By the names' owners, so that a portal the bus started by activation goes as well.
  for name in $NAMES; do
    pid=$(bus GetConnectionUnixProcessID "$name" 2>/dev/null | sed -E "s/.*uint32 ([0-9]+).*/\1/")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for file in "$RUNDIR"/xdpg.pid "$RUNDIR"/xdp.pid; do [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null; rm -f "$file"; done
  for name in $NAMES; do for _ in $(seq 50); do owned "$name" || break; sleep 0.1; done; done ;;
close)
  dest=${PORTAL_BACKEND:-org.freedesktop.impl.portal.desktop.gnome}
  closed=0
  for path in $(gdbus introspect --session --dest $dest --object-path /org/freedesktop/portal/desktop/session --recurse |
                sed -nE 's/^ *node (\/[^ ]+).*/\1/p'); do
    gdbus call --session --dest $dest --object-path "$path" --method org.freedesktop.impl.portal.Session.Close \
      >/dev/null 2>&1 && closed=$((closed + 1))
  done
  [ "$closed" -gt 0 ] ;;
*) echo "usage: portal.sh start|stop|close RUNDIR" >&2; exit 2 ;;
esac
