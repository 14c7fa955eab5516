#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Zintaro need,
# plus any given on the command line (scripts that need more tools pass them).
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  cmake g++ make pkg-config ninja-build ccache
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev libglx-dev
  qt6-qpa-plugins qt6-svg-dev
  libgif-dev libpng-dev zlib1g-dev libimagequant-dev liblz4-dev libwebp-dev webp
  libdeflate-dev
  libgtest-dev libgmock-dev
  python3-numpy python3-pil
  strace
  fonts-dejavu-core fonts-dejavu-extra
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
