#!/bin/bash
# Builds the kiosk's appliance: a raw disk image (GPT, an EFI system partition with GRUB, an
# ext4 root that carries its own kernel and initrd) that boots a plain Debian 12 under UEFI
# straight into the kiosk. Write it to the kiosk's disk, e.g.
# `dd if=corvent.img of=/dev/sdX bs=4M conv=fsync`.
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
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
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
for tool in mmdebstrap mkfs.ext4 mkfs.vfat mcopy mmd grub-mkimage sfdisk; do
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
# The kernel and initrd stay in the root's /boot: whatever carries the root carries them.
ln -sfn "${kernel##*/}" "$root/boot/vmlinuz"
ln -sfn "${initrd##*/}" "$root/boot/initrd.img"

# EFI system partition: GRUB from Debian's own modules at the removable-media path, which
# firmware finds with no boot entry of its own; written through mtools, so no mount is needed.
esp_mib=128
esp=$work/esp.img
esp_id=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ' | tr a-f A-F)
mkfs.vfat -F 32 -n CORVENTESP -i "$esp_id" -C "$esp" $((esp_mib * 1024)) >/dev/null
# GRUB's first step finds the ESP by its id, wherever the disk sits among others.
cat > "$work/early.cfg" <<EOF
search --no-floppy --fs-uuid --set=root ${esp_id:0:4}-${esp_id:4:4}
set prefix=(\$root)/EFI/BOOT
configfile \$prefix/grub.cfg
EOF
cat > "$work/grub.cfg" <<EOF
set timeout=0
set default=0
search --no-floppy --fs-uuid --set=root $uuid
menuentry corvent {
  linux /boot/vmlinuz root=UUID=$uuid ro $kernel_args
  initrd /boot/initrd.img
}
EOF
grub-mkimage -O x86_64-efi -p /EFI/BOOT -c "$work/early.cfg" -o "$work/BOOTX64.EFI" \
  part_gpt fat ext2 normal configfile search search_fs_uuid search_label linux echo test \
  loadenv reboot halt sleep efi_gop efi_uga all_video
mmd -i "$esp" ::/EFI ::/EFI/BOOT
mcopy -i "$esp" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$esp" "$work/grub.cfg" ::/EFI/BOOT/grub.cfg

# Room for the kiosk's state, cache and journal beside what is installed.
used_mib=$(($(du -sm "$root" | cut -f1)))
root_mib=$((used_mib + used_mib / 3 + 512))
# A MiB before the first partition and one after the last hold GPT's two tables.
total_mib=$((1 + esp_mib + root_mib + 1))
rm -f "$output.part"
truncate -s "${total_mib}M" "$output.part"
sfdisk --quiet "$output.part" <<EOF
label: gpt
start=1MiB, size=${esp_mib}MiB, type=U, name=esp
start=$((1 + esp_mib))MiB, size=${root_mib}MiB, type=L, name=corvent-root
EOF
dd if="$esp" of="$output.part" bs=1M seek=1 conv=notrunc,sparse status=none
mkfs.ext4 -q -F -U "$uuid" -L corvent-root -d "$root" \
  -E offset=$(((1 + esp_mib) * 1024 * 1024)) "$output.part" "${root_mib}M"
mv "$output.part" "$output"
say "wrote $output (${total_mib} MiB)"
