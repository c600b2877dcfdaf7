#!/bin/bash
# Builds the kiosk's appliance: a raw disk image (MBR, a FAT boot partition with syslinux and
# the kernel, an ext4 root) that boots a plain Debian 12 straight into the kiosk. Write it to
# the kiosk's disk, e.g. `dd if=corvent.img of=/dev/sdX bs=4M conv=fsync`.
#
#   bash scripts/build-appliance.sh --deb corvent_1.0_amd64.deb --site-defaults corvent.site \
#        --output corvent.img [--overlay DIR] [--extra-packages "a b"] [--kernel-args "..."]
#
# Packages come from this machine's own apt sources (its Debian 12 entries), or from the file
# that $CORVENT_APT_SOURCES names. The root file system without the kiosk's package is built
# once per package set and kept in --cache (default /var/cache/corvent-appliance); the image
# adds the .deb, the site's /etc/default/corvent and the overlay's files to a copy of it.
# Runs as root; needs no loop device, and mounts only /proc in a namespace of its own.
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

deb="" site="" output="" overlay="" extra="" kernel_args="quiet"
cache=/var/cache/corvent-appliance
while (($#)); do
  case $1 in
    --deb) deb=$2 ;;
    --site-defaults) site=$2 ;;
    --output) output=$2 ;;
    --overlay) overlay=$2 ;;
    --extra-packages) extra=$2 ;;
    --kernel-args) kernel_args=$2 ;;
    --cache) cache=$2 ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $deb && -n $site && -n $output ]] || usage
[[ -f $deb ]] || { echo "build-appliance: no package $deb" >&2; exit 1; }
[[ -f $site ]] || { echo "build-appliance: no site file $site" >&2; exit 1; }
[[ -z $overlay || -d $overlay ]] || { echo "build-appliance: no folder $overlay" >&2; exit 1; }
((EUID == 0)) || { echo "build-appliance: run as root" >&2; exit 1; }
for tool in mmdebstrap mkfs.ext4 mkfs.vfat mcopy syslinux sfdisk; do
  command -v "$tool" >/dev/null || {
    echo "build-appliance: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done
deb=$(realpath "$deb")
site=$(realpath "$site")
[[ -z $overlay ]] || overlay=$(realpath "$overlay")

say() { echo "build-appliance: $*" >&2; }

# The machine's Debian 12 entries, never a mirror of our own choosing: third-party entries
# (other suites or other keys) stay out of the kiosk.
sources=()
if [[ -n ${CORVENT_APT_SOURCES:-} ]]; then
  sources=("$(realpath "$CORVENT_APT_SOURCES")")
else
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && grep -Eq '(^|[[:space:]])bookworm(-updates|-security)?([[:space:]]|$)' "$f" &&
      sources+=("$f")
  done
fi
((${#sources[@]})) || { echo "build-appliance: no Debian 12 apt sources on this machine" >&2; exit 1; }

# What the kiosk's package depends on, first choice of each alternative, without versions:
# the base then has them, and the package itself goes in with dpkg alone.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u | tr '\n' ' ')
# A plain Debian 12 with systemd that boots from its own disk; nothing that logs in.
base="systemd-sysv udev dbus kmod linux-image-amd64 initramfs-tools"
packages=$(echo "$base $depends $extra" | tr ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ')
key=$( {
  echo "$packages"
  cat "${sources[@]}"
  sed -n '/^# --- base ---$/,/^# --- end base ---$/p' "$0"
} | sha256sum | cut -c1-16)
mkdir -p "$cache"
base_tar=$cache/base-$key.tar
# One build of the cache at a time, whichever clone asks.
exec 9>"$cache/lock"
flock 9

# --- base ---
if [[ ! -f $base_tar ]]; then
  say "building the root file system ($packages)"
  mirrors=()
  for f in "${sources[@]}"; do mirrors+=("$f"); done
  include=()
  for p in $packages; do include+=("--include=$p"); done
  mmdebstrap --variant=apt --mode=root --format=tar "${include[@]}" \
    --customize-hook='echo corvent > "$1/etc/hostname"' \
    --customize-hook='printf "127.0.0.1\tlocalhost\n127.0.1.1\tcorvent\n" > "$1/etc/hosts"' \
    --customize-hook='chroot "$1" systemctl set-default graphical.target' \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    bookworm "$base_tar.part" "${mirrors[@]}"
  mv "$base_tar.part" "$base_tar"
fi
# --- end base ---
# Each package set keeps its own; the three used last stay.
touch "$base_tar"
find "$cache" -maxdepth 1 -name 'base-*.tar' -printf '%T@ %p\n' | sort -rn | tail -n +4 |
  cut -d' ' -f2- | xargs -r -d '\n' rm -f --

work=$(mktemp -d "${TMPDIR:-/tmp}/corvent-appliance.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar --xattrs --xattrs-include='*' --numeric-owner -xpf "$base_tar" -C "$root"

# The package goes in as a technician installs it, then the site's values replace the
# defaults, and the kiosk starts at boot.
# dpkg's scripts want /proc: mounted in a mount namespace of this step alone.
cp "$deb" "$root/tmp/corvent.deb"
unshare --mount --propagation private -- sh -c \
  'mount -t proc proc "$1/proc" && chroot "$1" dpkg -i /tmp/corvent.deb' sh "$root" >&2
rm "$root/tmp/corvent.deb"
install -m 0644 "$site" "$root/etc/default/corvent"
[[ -z $overlay ]] || cp -a "$overlay/." "$root/"
chroot "$root" systemctl enable corvent.socket corvent.service >&2

kernel=$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -1)
initrd=$root/boot/initrd.img-${kernel##*/vmlinuz-}
[[ -f $kernel && -f $initrd ]] || { echo "build-appliance: no kernel or initrd in the base" >&2; exit 1; }

uuid=$(cat /proc/sys/kernel/random/uuid)
printf 'UUID=%s / ext4 errors=remount-ro 0 1\n' "$uuid" > "$root/etc/fstab"

# Boot partition: syslinux on FAT, set up through mtools, so no mount is needed.
boot_mib=256
boot=$work/boot.img
mkfs.vfat -F 32 -n CORVENTBOOT -C "$boot" $((boot_mib * 1024)) >/dev/null
cat > "$work/syslinux.cfg" <<EOF
DEFAULT corvent
PROMPT 0
TIMEOUT 0
LABEL corvent
  LINUX /vmlinuz
  INITRD /initrd.img
  APPEND root=UUID=$uuid ro $kernel_args
EOF
mcopy -i "$boot" "$kernel" ::/vmlinuz
mcopy -i "$boot" "$initrd" ::/initrd.img
mcopy -i "$boot" "$work/syslinux.cfg" ::/syslinux.cfg
syslinux --install "$boot"

# Room for the kiosk's state, cache and journal beside what is installed.
used_mib=$(($(du -sm "$root" | cut -f1)))
root_mib=$((used_mib + used_mib / 3 + 512))
total_mib=$((1 + boot_mib + root_mib))
rm -f "$output.part"
truncate -s "${total_mib}M" "$output.part"
sfdisk --quiet "$output.part" <<EOF
label: dos
start=1MiB, size=${boot_mib}MiB, type=c, bootable
start=$((1 + boot_mib))MiB, type=83
EOF
dd if=/usr/lib/syslinux/mbr/mbr.bin of="$output.part" bs=440 count=1 conv=notrunc status=none
dd if="$boot" of="$output.part" bs=1M seek=1 conv=notrunc,sparse status=none
mkfs.ext4 -q -F -U "$uuid" -L corvent-root -d "$root" \
  -E offset=$(((1 + boot_mib) * 1024 * 1024)) "$output.part" "${root_mib}M"
mv "$output.part" "$output"
say "wrote $output (${total_mib} MiB)"
