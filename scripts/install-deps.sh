#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent: safe to run again; it only adds what is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
source "$(dirname "$0")/apt-wait.sh"

# ngtcp2 1.x lives in bookworm-backports: add the suite to the existing Debian entry.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  if ! grep -qE '^Suites:.*bookworm-backports' /etc/apt/sources.list.d/debian.sources; then
    $SUDO sed -i -E '0,/^Suites:(.*\bbookworm\b[^-]?.*)$/s//Suites:\1 bookworm-backports/' /etc/apt/sources.list.d/debian.sources
  fi
elif [ -f /etc/apt/sources.list ]; then
  if ! grep -q 'bookworm-backports' /etc/apt/sources.list; then
    line=$(grep -m1 -E '^deb .* bookworm( |$)' /etc/apt/sources.list)
    echo "$line" | sed -E 's/ bookworm( |$)/ bookworm-backports\1/' | $SUDO tee -a /etc/apt/sources.list >/dev/null
  fi
fi

apt_get update -q

build=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libgnutls28-dev libsodium-dev libssl-dev ca-certificates libc-ares-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev libopus-dev libx265-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev libxi-dev libxss-dev libxcomposite-dev
  libpulse-dev libsecret-1-dev libdbus-1-dev libpipewire-0.3-dev libatspi2.0-dev libsdl2-dev libqrencode-dev libcurl4-openssl-dev libarchive-dev libicu-dev
  qt6-base-dev libqt6opengl6-dev qt6-svg-dev libgl-dev libgl1-mesa-dri fonts-dejavu-core
  qt6-wayland qt6-base-private-dev libwayland-dev wayland-protocols libxkbcommon-dev
)
testing=(
  xvfb x11-utils x11-xserver-utils openbox wmctrl xdotool xclip xterm
  # an X server whose monitors keep gamma ramps, for the privacy screen
  xserver-xorg-core xserver-xorg-video-dummy
  pulseaudio pulseaudio-utils sox gnome-keyring libsecret-tools libglib2.0-bin dbus
  nftables iproute2 iputils-ping coturn miniupnpd-nftables miniupnpc natpmpc
  tcpdump python3 python3-dbusmock ffmpeg trayer at-spi2-core zbar-tools dunst
  mutter gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome pipewire wireplumber pipewire-pulse
  # GNOME Shell's notification service (org.freedesktop.Notifications) is a gjs program it starts
  gjs
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dbus-daemon python3-dbus python3-gi python3-pyatspi gir1.2-atspi-2.0 gir1.2-gtk-4.0 foot wev wl-clipboard
  # the windows' fit is tested with the desktops' common fonts
  fonts-noto-core fonts-cantarell
  # the host on KDE Plasma and wlroots, run headless; grim, sway's screenshot of the client's panel
  kwin-wayland xdg-desktop-portal-kde libkf5screen-bin qtwayland5 sway xdg-desktop-portal-wlr grim
  # what KDE's screen chooser loads (the Plasma workspace's two modules it also loads have stand-ins
  # in the tests: the workspace brings a whole shell and a notification service of its own)
  qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2
  qml-module-qtgraphicaleffects qml-module-org-kde-pipewire
)
# The Debian package's build and checks (scripts/test-package.sh).
packaging=(
  dpkg-dev file lintian desktop-file-utils appstream xdg-utils systemd openssl
)
apt_get install -y -q --no-install-recommends "${build[@]}" "${testing[@]}" "${packaging[@]}"
apt_get install -y -q --no-install-recommends -t bookworm-backports libngtcp2-dev libngtcp2-crypto-gnutls-dev

# nginx serves only the test of two service processes behind it: its binary is unpacked into
# .tools/nginx of this checkout, so no web server is installed or started on the machine.
nginx_dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/nginx"
if [ ! -x "$nginx_dir/usr/sbin/nginx" ]; then
  download=$(mktemp -d)
  chmod 755 "$download"
  mkdir -p "$nginx_dir"
  (cd "$download" && apt-get download -q nginx >/dev/null 2>&1) && dpkg -x "$download"/nginx_*.deb "$nginx_dir"
  rm -rf "$download"
fi
