#!/usr/bin/env bash
# Builds the Debian package from a release build (the default configuration: development options
# off) and checks it as a user's machine would take it: lintian, `apt-get install ./….deb`, the
# installed programs, their first log lines and manual pages, the desktop entry, the AppStream
# file, the service unit, the handler of pairing links, and that the release ignores the
# development options. Installs the package: run as root (or with sudo) on a machine where that is
# wanted, as CI does.
# Usage: scripts/test-package.sh [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
fail() { echo "package: FAILED: $*" >&2; exit 1; }
source scripts/build-settings.sh
source scripts/apt-wait.sh

# The release configuration builds only the two programs and what they link.
cmake -S . -B "$build" -G Ninja "${build_flags[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/vuzorud_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(realpath "$build"/vuzorud_*.deb)
echo "package: built $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Installed-Size\):/package: \1:/p'

lintian --fail-on error "$deb"
echo "package: lintian reports no errors"

apt_get install -y -q --no-install-recommends --reinstall "$deb" >/dev/null
echo "package: installed"

version=$(/usr/bin/vuzorud --version)
# The build number is the package's revision: an installed copy shows a real one.
revision=$(dpkg-deb --field "$deb" Version)
revision=${revision##*-}
[[ $version =~ ^"Kuv Plim "[0-9]+\.[0-9]+\.[0-9]+" (build $revision)"$ && $revision =~ ^[0-9]+$ ]] ||
  fail "vuzorud --version printed: $version (package revision $revision)"
service_version=$(/usr/bin/vuzorud-service --version)
[[ $service_version =~ ^"vuzorud-service "[0-9] ]] || fail "vuzorud-service --version printed: $service_version"
echo "package: $version; $service_version"

apps=/usr/share/applications
desktop-file-validate $apps/org.vuzorud.vuzorud.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.vuzorud.vuzorud.metainfo.xml >/dev/null
unit=/lib/systemd/system/vuzorud-service.service
# verify only warns about an unknown key: any word from it fails.
verified=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
# The hardening keeps the exposure that systemd estimates at 2.0 of 10 or lower.
systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null ||
  fail "the service unit's exposure is above 2.0: $(systemd-analyze security --offline=true "$unit" | tail -1)"
echo "package: the desktop entry, the AppStream file and the service unit are valid"

# Everything below runs as a user would, in a home of its own.
work=$(mktemp -d)
group=""
cleanup() {
  [ -z "$group" ] || kill -TERM -- "-$group" 2>/dev/null || true
  # The Wayland desktop's document portal may still hold its FUSE mount in the runtime folder.
  local mount
  for mount in $(awk -v work="$work/" 'index($2, work) == 1 { print $2 }' /proc/mounts); do
    fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  done
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# Headless: the programs run on Qt's offscreen platform (xdg-open only needs a display to be named).
export QT_QPA_PLATFORM=offscreen DISPLAY=:99

# Usage and version start nothing and leave the state folders alone.
/usr/bin/vuzorud --help | grep -q -- "--tcp-listen" || fail "vuzorud --help lists no development options"
[ -z "$(find "$HOME" -mindepth 1 -not -type d)" ] || fail "vuzorud --help left files in the home folder"

# A release build reports the development options and ignores them: no development link.
timeout 60 /usr/bin/vuzorud --tcp-listen 127.0.0.1:0 --auto-approve-pairing --state "$work/host" \
  --service http://127.0.0.1:9 --log-file "$work/host-file.log" --exit-after 2 >"$work/release.log" 2>&1 || true
grep -q "options: --tcp-listen, --auto-approve-pairing ignored: they exist only in Debug builds" "$work/release.log" ||
  { cat "$work/release.log"; fail "the release did not report its ignored development options"; }
! grep -q "dev TCP\|vuzorud://dev" "$work/release.log" ||
  { cat "$work/release.log"; fail "the release made a development link"; }
echo "package: the release ignores the development options"

# The host log's first lines, as outside checks read them: the start line, the ignored options,
# the permissions; the log file holds every line standard output shows (the log's lines are those
# that begin with the time of day), in the same order.
grep -E '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ' "$work/release.log" >"$work/host-stdout.log" || true
first=$(head -3 "$work/host-stdout.log" | cut -c14- | cut -d: -f1 | tr '\n' ,)
[ "$first" = "Kuv Host starting,options,permissions," ] ||
  { cat "$work/release.log"; fail "the host log begins with $first, not its start, options and permissions lines"; }
cmp -s "$work/host-stdout.log" "$work/host-file.log" ||
  { diff "$work/host-stdout.log" "$work/host-file.log" || true; fail "the log file differs from standard output"; }
echo "package: the host log starts with its start line, and its file holds what standard output shows"

# The manual pages say what --help says (tests/e2e checks them word for word in the development build).
for program in vuzorud vuzorud-service; do
  page=$(man -w "$program" 2>/dev/null) || fail "no manual page for $program"
  shown=$(man "$program" 2>/dev/null) || fail "man cannot show $page"
  grep -q -- "--help, -h" <<<"$shown" || fail "the manual page $page lists no options"
done
echo "package: manual pages for vuzorud and vuzorud-service"

# The pairing-link handler: the desktop entry is the default for vuzorud:// links, and opening one
# starts the client with that link. The link names a made-up host (a fresh Ed25519 key).
handler=$(xdg-mime query default x-scheme-handler/vuzorud)
[ "$handler" = org.vuzorud.vuzorud.desktop ] || fail "the vuzorud:// handler is '$handler'"
host_id=$(openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
link="vuzorud://pair?v=1&host=$host_id&secret=00112233445566778899aabbccddeeff&svc=http%3A%2F%2F127.0.0.1%3A9&name=Desk"
# Each launch also starts a host; both roles keep their secrets in a private keyring.
setsid dbus-run-session -- sh -c "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;
  xdg-open '$link'; sleep 60" >"$work/client.log" 2>&1 &
group=$!
for _ in $(seq 300); do
  grep -q "pairing: waiting for the host to approve" "$work/client.log" && break
  sleep 0.1
done
grep -q "pairing: waiting for the host to approve" "$work/client.log" ||
  { cat "$work/client.log"; fail "opening a pairing link did not start the client with it"; }
echo "package: $handler opens vuzorud:// links in the client"

# The same on a Wayland desktop (a headless one with a bus, runtime folder and home of its own):
# the link opens the client with its window on Wayland itself.
if command -v mutter >/dev/null; then
  kill -TERM -- "-$group" 2>/dev/null || true
  setsid env -u QT_QPA_PLATFORM dbus-run-session -- tests/e2e/wayland/desktop.sh "$work/wayland" sh -c "
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; xdg-open '$link'; sleep 60" \
    >"$work/wayland.log" 2>&1 &
  group=$!
  for _ in $(seq 300); do
    grep -q "pairing: waiting for the host to approve" "$work/wayland.log" && break
    sleep 0.1
  done
  grep -q "windows: on Wayland (" "$work/wayland.log" && grep -q "pairing: waiting for the host to approve" "$work/wayland.log" ||
    { cat "$work/wayland.log"; fail "on a Wayland desktop, opening a pairing link did not start the client on Wayland"; }
  echo "package: on a Wayland desktop too, with the client's window on Wayland"
fi
echo "package: all checks passed"
