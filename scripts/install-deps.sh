#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kestrel need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  libsqlite3-dev libpq-dev postgresql postgresql-contrib
  libxlsxwriter-dev libzip-dev zipcmp ziptool libexpat1-dev zlib1g-dev
  libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  fonts-dejavu-core xvfb xauth x11-utils xdotool
  locales python3
  gdal-bin
  desktop-file-utils appstream dpkg-dev bash-completion man-db
  python3-openpyxl python3-xlsxwriter python3-dbfread
  libreoffice-calc-nogui libreoffice-base-drivers gnumeric strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
