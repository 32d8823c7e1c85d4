# Shared by the test desktops' scripts (desktop.sh, kde-desktop.sh, sway-desktop.sh, portal.sh); sourced.
# Each step of a start has a minute: a deadline, which a loaded machine's compositor may need.
wait_for() {
  local end=$((SECONDS + ${VZ_DESKTOP_STEP_SECONDS:-60}))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || { echo "timeout: $*" >&2; return 1; }
    sleep 0.1
  done
}
bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" "$2"; }
# Asks without starting the service by activation.
owned() { bus NameHasOwner "$1" | grep -q true; }
# Ends what this script started: a program whose main loop is stuck in a call takes no TERM, and
# would hold the desktop's end (and the test) for as long as the call lasts.
end_jobs() {
  kill $(jobs -p) 2>/dev/null
  local end=$((SECONDS + 10))
  while [ -n "$(jobs -pr)" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
  kill -KILL $(jobs -pr) 2>/dev/null
  wait 2>/dev/null
}
cleanup() { end_jobs; }
# GNOME Shell, outside a systemd-run session, forks to start the input method and runs a script
# callback in the fork before its exec; a lock another of the shell's threads held at the fork (as
# happens on a busy machine) then deadlocks the fork, and the shell waits for it for ever. A fork of
# the shell that has not become another program within 5 s is ended: the shell goes on as if the
# program had started and ended at once.
end_stuck_forks() {
  local shell=$1 exe c
  local -A since
  exe=$(readlink "/proc/$shell/exe") || return
  while kill -0 "$shell" 2>/dev/null; do
    for c in $(pgrep -P "$shell"); do
      [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$exe" ] || continue
      : "${since[$c]:=$SECONDS}"
      [ $((SECONDS - since[$c])) -ge 5 ] || continue
      echo "$(date +%T) ended the shell's fork $c, stuck before its exec" >> "$RUNDIR/stuck-forks.log"
      kill -KILL "$c" 2>/dev/null
    done
    sleep 1
  done
}
# A start that failed: what each program of the desktop said last, for the test to show.
fail() {
  for log in "$RUNDIR"/*.log; do [ -s "$log" ] && { echo "== ${log##*/}"; tail -n 12 "$log"; } >&2; done
  cleanup
  exit 1
}
# The desktop's portal backend (its program, bus name and log), then the portal itself; each
# started here, not by activation, which may start a second copy.
start_portals() {
  "$1" > "$RUNDIR/$3" 2>&1 &
  wait_for owned "$2" || return 1
  /usr/libexec/xdg-desktop-portal -v > "$RUNDIR/xdp.log" 2>&1 &
  wait_for owned org.freedesktop.portal.Desktop
}
# Writes the variables named by the pattern to RUNDIR/env for programs started from outside, then
# runs the command given, or without one waits until standard input closes; ends the desktop.
publish_and_run() {
  local names=$1; shift
  env | grep -E "^($names)=" > "$RUNDIR/env.tmp"
  mv "$RUNDIR/env.tmp" "$RUNDIR/env"
  if [ $# -gt 0 ]; then "$@"; rc=$?; else cat > /dev/null; rc=0; fi
  cleanup; exit $rc
}
