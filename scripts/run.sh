#!/usr/bin/env bash
# The main job on one machine: a host sharing this machine's X display (or, where there is none,
# an Xvfb display showing the test pattern) and a client connected to it over the development
# link on loopback. Prints the host's statistics lines (with the client's figures beside them);
# Ctrl-C ends both, the client hearing the host's "bye" first.
#
# The client is the test client of the end-to-end tests (tests/e2e/tools/vz_test_client): it
# says hello, decodes every frame and reports its figures to the host once a second.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VZ_SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVUZORUD_DEV=ON >/dev/null
cmake --build build -j "$(nproc)" --target vuzorud vz_test_client >/dev/null

work=$(mktemp -d)
xvfb_pid="" host_pid="" client_pid=""
finish() {
  trap - INT TERM EXIT
  [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$client_pid" ] && { sleep 0.5; kill "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  [ -f "$work/client.log" ] && grep -E "^(control .*\"t\":\"bye\"|closed )" "$work/client.log" | sed 's/^/client: /' || true
  rm -rf "$work"
}
trap finish INT TERM EXIT

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  source=display
  echo "run: sharing the X display $DISPLAY"
else
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  setsid Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  source=test-pattern
  echo "run: no X display here; an Xvfb display $DISPLAY with the test pattern"
fi

# Host and client run in sessions of their own, so Ctrl-C reaches them only through finish(),
# in order: the host says bye, then the client ends.
QT_QPA_PLATFORM=offscreen setsid build/app/vuzorud --source "$source" --tcp-listen 127.0.0.1:0 >"$work/host.log" 2>&1 &
host_pid=$!
link=""
for _ in $(seq 100); do
  link=$(sed -n 's/.*link: listening at \(vuzorud:\/\/[^ ]*\).*/\1/p' "$work/host.log" | head -1)
  [ -n "$link" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$link" ]; then
  cat "$work/host.log"
  echo "run: the host did not start" >&2
  exit 1
fi
echo "run: host at $link"

mkfifo "$work/client.in"
setsid build/tests/e2e/vz_test_client "$link" --name "$(hostname) client" --hello 1920x1080 --report \
  <"$work/client.in" >"$work/client.log" 2>&1 &
client_pid=$!
exec 3>"$work/client.in"  # the client's commands stay open until the end

# The host's own lines: link, session and statistics (one a second, the client's figures after "|").
tail -n +1 -f "$work/host.log" --pid "$host_pid" | grep --line-buffered -E "link: |session: |encoder: HEVC|stats: " &
wait "$host_pid" || true
host_pid=""
