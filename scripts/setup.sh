#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev libsqlitecpp-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libfmt-dev libargh-dev
  qt6-base-dev xvfb xauth
  libx11-dev libgl-dev libgl1-mesa-dri libglx-mesa0 mesa-utils
  tar bzip2 fakeroot binutils file strace
  nginx-light python3 curl openssl
  libx11-dev:i386 libgl-dev:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386
)

missing=()
have_i386=0
dpkg --print-foreign-architectures | grep -qx i386 && have_i386=1
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ] && [ "$have_i386" -eq 1 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "$have_i386" -eq 0 ]; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is used only by tests, which start their own instances on loopback.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
else
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi
