#!/bin/bash
# A PipeWire of its own for one test: PipeWire and WirePlumber (which links streams to their targets)
# on a bus of their own, in RUNDIR's runtime folder; RUNDIR/ready appears when both run. Lasts until
# standard input closes or the script is ended.
#   pipewire.sh RUNDIR
if [ -z "$VZ_PIPEWIRE_BUS" ]; then
  VZ_PIPEWIRE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
RUNDIR=$(realpath -m "$1"); mkdir -p "$RUNDIR"; rm -f "$RUNDIR/ready"
export XDG_RUNTIME_DIR=$RUNDIR/xdg-rt; rm -rf "$XDG_RUNTIME_DIR"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export HOME=$RUNDIR/home XDG_CONFIG_HOME=$RUNDIR/home/.config XDG_STATE_HOME=$RUNDIR/home/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; exit 0' TERM INT HUP
pipewire > "$RUNDIR/pipewire.log" 2>&1 &
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber > "$RUNDIR/wireplumber.log" 2>&1 &
# WirePlumber is ready once it is a client of PipeWire.
for _ in $(seq 100); do pw-cli ls Client 2>/dev/null | grep -q WirePlumber && break; sleep 0.1; done
touch "$RUNDIR/ready"
echo ready
cat > /dev/null
kill $(jobs -p) 2>/dev/null; wait 2>/dev/null
