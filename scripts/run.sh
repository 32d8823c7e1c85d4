#!/usr/bin/env bash
# The main job on one machine: the project's rendezvous service on loopback, a host sharing this
# machine's desktop (a Wayland desktop through the host's Wayland backends, after the desktop's
# sharing dialog; else its X display; where there is neither, an Xvfb display with a terminal
# scrolling text) and its sound (where no sound server runs, one of its own playing a tone), and a
# client that pairs with it from the pairing link in the host's QR code, then streams over QUIC
# (through the service's relay first, then directly over loopback). Prints the pairing code, the
# host's link, session and statistics lines (the client's figures after "|") and the client's own
# statistics with the sound that arrives; Ctrl-C ends everything, the client hearing the host's
# "bye" first.
#
# The pairing is approved by the development option --auto-approve-pairing; the host and the
# client keep their identities in a temporary folder, so the run leaves the keyring alone.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VZ_SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
# The configuration of scripts/test.sh (compiler cache and flags): either command's build serves the other.
source scripts/build-settings.sh
echo "run: building the host, the client and the service in build/ (the first time takes minutes)"
cmake -S . -B build -G Ninja -DVUZORUD_DEV=ON "${build_flags[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target vuzorud vuzorud-service

work=$(mktemp -d)
source=display
xvfb_pid="" xterm_pid="" pulse_pid="" player_pid="" service_pid="" host_pid="" client_pid=""
stop() {  # stop PID SIGNAL: signal it and wait for it
  [ -n "$1" ] || return 0
  kill "-$2" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
finish() {
  trap - INT TERM EXIT
  stop "$host_pid" INT
  sleep 0.5
  stop "$client_pid" INT
  stop "$service_pid" TERM
  stop "$player_pid" TERM
  stop "$pulse_pid" TERM
  stop "$xterm_pid" TERM
  stop "$xvfb_pid" TERM
  [ -f "$work/client.log" ] && grep -E "session: (ended|welcome)|message: " "$work/client.log" | sed 's/^/client: /' || true
  rm -rf "$work"
}
trap finish INT TERM EXIT

# waitfor FILE PATTERN PID: the first line of FILE matching PATTERN, within 20 s, while PID lives.
waitfor() {
  for _ in $(seq 200); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

if [ -n "${WAYLAND_DISPLAY:-}" ] || [ "${XDG_SESSION_TYPE:-}" = wayland ]; then
  echo "run: sharing the Wayland desktop ${WAYLAND_DISPLAY:-wayland-0} (allow it in the desktop's sharing dialog)"
elif [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "run: sharing the X display $DISPLAY"
else
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  setsid Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  # Something to look at, as on a desktop: a still background and a terminal scrolling text,
  # line by line without pause (the host sends only what changes, so a pause sends nothing).
  xsetroot -solid '#2e3440'
  setsid xterm -geometry 160x48+80+60 -e sh -c \
    'while :; do cat app/host/*.cpp; done | perl -pe "select(undef, undef, undef, 0.01)"' >/dev/null 2>&1 &
  xterm_pid=$!
  echo "run: no X display here; an Xvfb display $DISPLAY with a terminal scrolling text"
fi

# Sound: this machine's sound server, or where none runs, one of its own for the run with two silent
# outputs: the host's, where something plays (a tone a second) for the host to send, and the
# client's, where the client plays what arrives (on the host's, the host would send it back).
if pactl info >/dev/null 2>&1; then
  echo "run: sharing the sound of this machine's sound server"
else
  mkdir -p "$work/pulse/home" "$work/pulse/run"
  chmod 700 "$work/pulse/run"
  HOME="$work/pulse/home" XDG_RUNTIME_DIR="$work/pulse/run" setsid pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --disallow-exit --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers" \
    --load="module-null-sink sink_name=client rate=48000 sink_properties=device.description=Client" \
    --load=module-always-sink >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$work/pulse/run/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if pactl info >/dev/null 2>&1; then
    sox -q -n -r 48000 -c 2 "$work/tone.wav" synth 0.5 sine 440 fade 0.05 0.5 0.1 pad 0 0.5
    setsid sh -c "while :; do paplay '$work/tone.wav' || sleep 1; done" >/dev/null 2>&1 &
    player_pid=$!
    echo "run: no sound server here; a PulseAudio server of its own, playing a tone a second"
  else
    echo "run: no sound server here and none could be started (see below); the host sends no sound"
    cat "$work/pulse.log"
  fi
fi

setsid build/service/vuzorud-service --listen 127.0.0.1:0 >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
if ! line=$(waitfor "$work/service.out" "^listening on ws://" "$service_pid"); then
  cat "$work/service.log"
  echo "run: the rendezvous service did not start" >&2
  exit 1
fi
service="http://${line#listening on ws://}"
echo "run: rendezvous service at $service"

# Host and client run in sessions of their own, so Ctrl-C reaches them only through finish(),
# in order: the host says bye, then the client ends. Both roles of each process use the local
# service; the host's status snapshot carries the pairing link as a QR code.
QT_QPA_PLATFORM=offscreen setsid build/app/vuzorud --source "$source" --service "$service" --allow-loopback \
  --auto-approve-pairing --snapshot-status "$work/status.png" --state "$work/host" >"$work/host.log" 2>&1 &
host_pid=$!
if ! waitfor "$work/host.log" "snapshot: status window written" "$host_pid" >/dev/null ||
   ! link=$(zbarimg -q --raw "$work/status.png" 2>/dev/null) || [ -z "$link" ]; then
  cat "$work/host.log"
  echo "run: the host did not open pairing" >&2
  exit 1
fi
echo "run: host paired through ${link%%&secret=*}&secret=…"

: >"$work/client.log"  # there before the client starts: the lines below follow it at once
client_env=(QT_QPA_PLATFORM=offscreen)
[ -z "$pulse_pid" ] || client_env+=(PULSE_SINK=client)
env "${client_env[@]}" setsid build/app/vuzorud --service "$service" \
  --allow-loopback --link "$link" --name "$(hostname) client" --state "$work/client" >"$work/client.log" 2>&1 &
client_pid=$!

# The host's own lines: pairing, link, session and statistics (one a second); the client's
# statistics every 5 s, with the sound that arrives.
tail -n +1 -f "$work/host.log" --pid "$host_pid" |
  grep --line-buffered -E "pairing: .*(asks|paired|approved)|link: |session: |encoder: HEVC|sound|stats: " &
tail -n +1 -f "$work/client.log" --pid "$client_pid" | grep --line-buffered -E "stats: |sound: " |
  sed -u 's/^/client: /' &
wait "$host_pid" || true
host_pid=""
