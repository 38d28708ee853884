#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Safe to run repeatedly: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev libqt6opengl6-dev
  qcoro-qt6-dev libsqlitecpp-dev libsqlite3-dev qtkeychain-qt6-dev
  libgtest-dev libgmock-dev
  ffmpeg curl dbus gnome-keyring
  xvfb xauth trayer fonts-dejavu-core
  # file downloads and uploads
  libcurl4-openssl-dev
  # kestrel-workerd: sd_notify for Type=notify units
  libsystemd-dev
  # the interface's own SVG symbols and application icon, drawn with Qt SVG
  qt6-svg-dev
  # desktop tests: logind and UPower stand-ins, and a notification daemon (with
  # x11-utils to see the tray icon) for the smoke test of the real application
  python3-dbusmock dunst x11-utils
  # the smoke test without a tray: a window manager to close windows with, keys
  # typed as a person would, and an AT-SPI client to hear what a screen reader hears
  openbox xdotool python3-pyatspi
  # the container manifests' offline check
  python3-yaml
  # make deb and its test: CPack's DEB generator (dpkg-shlibdeps, file), the
  # validators of what it ships, lintian, systemd-analyze for the units
  dpkg-dev file desktop-file-utils appstream lintian systemd man-db
  # the preview tests: a real browser must play every preview
  chromium
)
# make image and its test: a Debian root made here, and podman (with runc) to
# import and run it.
if [ "${1:-}" = --image ]; then
  packages+=(mmdebstrap podman buildah runc)
fi
# make deb-test: a Debian root booted with its own systemd.
if [ "${1:-}" = --container ]; then
  packages+=(mmdebstrap systemd-container)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "error: these Debian packages are missing and installing them needs root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
