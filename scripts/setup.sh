#!/bin/bash
# Installs what the kiosk needs to build, run and be tested on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev libepoxy-dev libgtest-dev
  xvfb xauth x11-xserver-utils xdotool imagemagick libgl1-mesa-dri
  iproute2 util-linux procps curl python3 nftables libcap2-bin systemd
  clang libclang-rt-14-dev clang-format-14
  lintian strace
  qemu-system-x86 qemu-utils busybox-static
  mmdebstrap syslinux syslinux-common mtools dosfstools fdisk e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
