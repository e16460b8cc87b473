#!/usr/bin/env bash
# Installs every Debian package and npm package the build, the agent and the
# tests need. Safe to run again: it installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_pkgs=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libnotify-dev libglib2.0-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev zlib1g-dev uuid-dev libx11-dev libbrotli-dev
  # XXH3: which blocks of a saved file changed, without an MD5 of each
  libxxhash-dev
  libcpp-httplib-dev libicu-dev
  clang-14 libclang-rt-14-dev ca-certificates
)
test_pkgs=(
  xvfb x11-utils xdotool dbus dbus-user-session dbus-x11 gnome-keyring libsecret-tools
  openbox dunst chromium nginx rdiff curl procps
  # crash tests: an independent minidump reader, symbols
  lldb-16 binutils python3
  # benchmark peers: change detection, the delta transfer
  psmisc rsync
  # the editing road: a real office suite, launcher entries, window control
  xdg-utils libreoffice-writer libreoffice-gtk3 python3-uno wmctrl
  # deep links: the desktop's URL openers
  libglib2.0-bin
)

missing=()
# Node.js may come from elsewhere than Debian (the machines here ship their own):
# only ask Debian for it when no node is on PATH.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  build_pkgs+=(nodejs npm)
fi
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 \
    install -y --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/ui/package.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund)
  fi
fi
