#!/bin/bash
# Installs what the kiosk needs to build, run and be tested on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev libepoxy-dev libgtest-dev
  xvfb xauth x11-xserver-utils xdotool imagemagick libgl1-mesa-dri cage xwayland
  iproute2 util-linux procps curl python3 nftables libcap2-bin systemd
  clang libclang-rt-14-dev clang-format-14
  lintian strace
  qemu-system-x86 qemu-utils busybox-static
  mmdebstrap syslinux syslinux-common mtools dosfstools fdisk e2fsprogs
  grub-efi-amd64-bin grub-common ovmf
  rauc squashfs-tools openssl
  prometheus prometheus-node-exporter
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Debian starts a package's services on install; these must not run beside the tests.
  own_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    own_policy=/usr/sbin/policy-rc.d
    trap 'rm -f "$own_policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' >"$own_policy"
    chmod 755 "$own_policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n "$own_policy" ]]; then
    rm -f "$own_policy"
    trap - EXIT
  fi
  # Installed for their tools only (promtool, and a node exporter the tests start themselves):
  # nor at the next boot. One that was there before this run is the site's and left alone.
  if [[ -d /run/systemd/system ]]; then
    for p in "${missing[@]}"; do
      case "$p" in
        prometheus | prometheus-node-exporter)
          systemctl disable --now "$p.service" >/dev/null 2>&1 || true ;;
      esac
    done
  fi
fi
