#!/bin/bash
# Builds the kiosk's appliance: a raw disk image (GPT: an EFI system partition with GRUB, two
# root slots A and B, each an ext4 with its own kernel and initrd, mounted read-only, and a
# data partition) that boots a plain Debian 12 under UEFI straight into the kiosk from slot A.
# Write it to the kiosk's disk, e.g. `dd if=corvent.img of=/dev/sdX bs=4M conv=fsync`.
#
#   bash scripts/build-appliance.sh --deb corvent_1.0_amd64.deb --site-defaults corvent.site \
#        --output corvent.img [--overlay DIR] [--extra-packages "a b"] [--kernel-args "..."]
#        --cert site.cert.pem [--data-size MIB] [--journal-cap MIB] [--version TEXT]
#        [--good-within SECONDS] [--boot-tries N]
#
# The kiosk installs only update bundles (scripts/build-bundle.sh) signed under the site's
# certificate --cert, which the image carries; --version names the kiosk's version (the
# package's by default). --slot-image FILE writes the root slot alone, for a bundle. A slot
# counts as good once corvent.service is active; one that is not within --good-within seconds
# (600) or that fails --boot-tries boots (3) gives way to the slot the machine came from.
# Where the site's file sets CORVENT_UPDATE_URL, the kiosk looks there for a newer bundle at
# CORVENT_UPDATE_AT (a systemd calendar time, 03:00 by default), spread by CORVENT_UPDATE_SPREAD
# (1h), installs it and restarts into it.
#
# Packages come from this machine's own apt sources (its Debian 12 entries), or from the file
# that $CORVENT_APT_SOURCES names. The root file system without the kiosk's package is built
# once per package set and kept in --cache (default /var/cache/corvent-appliance); the image
# adds the .deb, the site's /etc/default/corvent and the overlay's files to a copy of it.
# Runs as root; needs no loop device, and mounts only /proc in a namespace of its own.
set -euo pipefail

usage() {
  sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

deb="" site="" output="" overlay="" extra="" kernel_args="quiet"
cache=/var/cache/corvent-appliance
data_mib=1024 journal_mib=64 cert="" version="" slot_image="" version_file=""
good_within=600 boot_tries=3
while (($#)); do
  case $1 in
    --deb) deb=$2 ;;
    --site-defaults) site=$2 ;;
    --output) output=$2 ;;
    --overlay) overlay=$2 ;;
    --extra-packages) extra=$2 ;;
    --kernel-args) kernel_args=$2 ;;
    --cache) cache=$2 ;;
    --data-size) data_mib=$2 ;;
    --journal-cap) journal_mib=$2 ;;
    --cert) cert=$2 ;;
    --version) version=$2 ;;
    --slot-image) slot_image=$2 ;;
    --version-file) version_file=$2 ;;
    --good-within) good_within=$2 ;;
    --boot-tries) boot_tries=$2 ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $deb && -n $site && -n $cert && ( -n $output || -n $slot_image ) ]] || usage
[[ -f $deb ]] || { echo "build-appliance: no package $deb" >&2; exit 1; }
[[ -f $site ]] || { echo "build-appliance: no site file $site" >&2; exit 1; }
openssl x509 -in "$cert" -noout 2>/dev/null ||
  { echo "build-appliance: $cert is no PEM certificate" >&2; exit 1; }
[[ -z $version || $version =~ ^[A-Za-z0-9.+~:_-]+$ ]] ||
  { echo "build-appliance: --version takes letters, digits and . + ~ : _ -" >&2; exit 1; }
[[ $good_within =~ ^[1-9][0-9]*$ && $boot_tries =~ ^[1-9]$ ]] ||
  { echo "build-appliance: --good-within takes seconds, --boot-tries 1 to 9" >&2; exit 1; }
[[ $data_mib =~ ^[1-9][0-9]*$ && $journal_mib =~ ^[1-9][0-9]*$ ]] ||
  { echo "build-appliance: --data-size and --journal-cap take MiB" >&2; exit 1; }
[[ -z $overlay || -d $overlay ]] || { echo "build-appliance: no folder $overlay" >&2; exit 1; }
((EUID == 0)) || { echo "build-appliance: run as root" >&2; exit 1; }
for tool in mmdebstrap mkfs.ext4 mkfs.vfat mcopy mmd grub-mkimage grub-editenv sfdisk \
  openssl; do
  command -v "$tool" >/dev/null || {
    echo "build-appliance: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done
deb=$(realpath "$deb")
site=$(realpath "$site")
cert=$(realpath "$cert")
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
# The update engine, and grub-editenv for its boot selection; curl fetches bundles from the
# site's address (this rauc cannot stream them); e2fsprogs checks the data partition at boot.
base="$base rauc rauc-service grub-common curl ca-certificates e2fsprogs"
# zstd packs the initramfs (without it, initramfs-tools falls back to gzip).
base="$base zstd"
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
# The root slots and the data partition are on the machine's own disk: the initramfs takes
# the modules of initramfs-tools' MODULES=most but for the network drivers (a third of it,
# for a root on NFS), packed with zstd at its highest level. The boot loader then reads it
# and the kernel unpacks it in about half the time; udev loads any other module from the
# root slot as before. Its udev tags block devices for systemd, as the root's does.
# Tuning: see bench/README.md, "Initramfs for a local root".
# Writes initramfs-tools' settings for the appliance into the folder $1 (conf.d/, hooks/).
write_initramfs_settings() {
  mkdir -p "$1/conf.d" "$1/hooks"
  cat > "$1/conf.d/corvent-appliance.conf" <<'CONF'
# The modules come from the hook corvent-appliance.
MODULES=list
COMPRESS=zstd
COMPRESSLEVEL=19
CONF
  cat > "$1/hooks/corvent-appliance" <<'HOOK'
#!/bin/sh
# MODULES=most's families of modules, the network drivers left out: the root is a local disk.
PREREQ=""
prereqs() { echo "$PREREQ"; }
case $1 in
  prereqs) prereqs; exit 0 ;;
esac
. /usr/share/initramfs-tools/hook-functions
auto_add_modules base ide scsi block ata dasd firewire mmc usb_storage fb
# The root's udev rule that tags devices for systemd, in the initramfs's udev too: systemd
# then finds the data partition's device known when it starts, rather than only once udev's
# coldplug has gone through every device again.
mkdir -p "${DESTDIR}/lib/udev/rules.d"
cp -p /lib/udev/rules.d/99-systemd.rules "${DESTDIR}/lib/udev/rules.d/"
HOOK
  chmod 0644 "$1/conf.d/corvent-appliance.conf"
  chmod 0755 "$1/hooks/corvent-appliance"
}
if [[ ! -f $base_tar ]]; then
  say "building the root file system ($packages)"
  initramfs_settings=$(mktemp -d)
  write_initramfs_settings "$initramfs_settings"
  mirrors=()
  for f in "${sources[@]}"; do mirrors+=("$f"); done
  include=()
  for p in $packages; do include+=("--include=$p"); done
  mmdebstrap --variant=apt --mode=root --format=tar "${include[@]}" \
    --customize-hook='echo corvent > "$1/etc/hostname"' \
    --customize-hook='printf "127.0.0.1\tlocalhost\n127.0.1.1\tcorvent\n" > "$1/etc/hosts"' \
    --customize-hook='chroot "$1" systemctl set-default graphical.target' \
    --customize-hook="cp -a '$initramfs_settings/conf.d/corvent-appliance.conf' \"\$1/etc/initramfs-tools/conf.d/\"" \
    --customize-hook="cp -a '$initramfs_settings/hooks/corvent-appliance' \"\$1/etc/initramfs-tools/hooks/\"" \
    --customize-hook='chroot "$1" update-initramfs -u -k all' \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    bookworm "$base_tar.part" "${mirrors[@]}"
  rm -rf "$initramfs_settings"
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

# The disk: the EFI system partition, two root slots (A and B) of which the kiosk runs one
# read-only while an update writes the other, and a data partition for what outlives both.
# Each slot carries its own kernel and initrd, so an update carries them too.
part_a=$(cat /proc/sys/kernel/random/uuid)
part_b=$(cat /proc/sys/kernel/random/uuid)
slot_uuid=$(cat /proc/sys/kernel/random/uuid)
data_uuid=$(cat /proc/sys/kernel/random/uuid)
ln -sfn "${kernel##*/}" "$root/boot/vmlinuz"
ln -sfn "${initrd##*/}" "$root/boot/initrd.img"
esp_mib=128
esp_id=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ' | tr a-f A-F)

# The kiosk's own values beside the program stay where the kiosk reads and writes them: the
# name there points onto the data partition, and the kiosk follows it for both.
program_dir=$(sed -n 's|^ExecStart=/usr/bin/cage -s -- \(/.*\)/corvent .*|\1|p' \
  "$root"/lib/systemd/system/corvent.service)
[[ -n $program_dir && -d $root$program_dir ]] ||
  { echo "build-appliance: no program folder in the package" >&2; exit 1; }
data=$work/data
mkdir -p "$data"/corvent "$data"/state "$data"/cache "$data"/journal "$data"/rauc
[[ -f $root$program_dir/Corvent.ini ]] && mv "$root$program_dir/Corvent.ini" "$data/corvent/"
ln -s /data/corvent/Corvent.ini "$root$program_dir/Corvent.ini"
corvent_uid=$(chroot "$root" id -u corvent)
corvent_gid=$(chroot "$root" id -g corvent)
chown -R "$corvent_uid:$corvent_gid" "$data/state" "$data/cache"
chown "0:$corvent_gid" "$data/corvent"
chmod 1775 "$data/corvent"
chown 0:0 "$data" "$data/journal" "$data/rauc"
chmod 0755 "$data" "$data/journal"
chmod 0700 "$data/rauc"
mkdir -p "$root/data" "$root/boot/efi" "$root/var/lib/corvent" "$root/var/cache/corvent"

# The root comes from the kernel's command line (the slot GRUB chose), read-only. Everything
# else that writes goes to memory or to the data partition, which is checked at each boot.
cat > "$root/etc/fstab" <<EOF
# The root slot is mounted read-only from the kernel's command line.
PARTLABEL=corvent-data /data ext4 nodev,nosuid,errors=remount-ro 0 2
/data/state /var/lib/corvent none bind 0 0
/data/cache /var/cache/corvent none bind 0 0
tmpfs /var/log tmpfs nodev,nosuid,mode=0755 0 0
/data/journal /var/log/journal none bind 0 0
tmpfs /tmp tmpfs nodev,nosuid,mode=1777 0 0
tmpfs /var/tmp tmpfs nodev,nosuid,mode=1777 0 0
tmpfs /var/lib/systemd tmpfs nodev,nosuid,mode=0755 0 0
# Mounted only while the boot selection is read or changed, so a power cut rarely finds it open.
PARTLABEL=corvent-esp /boot/efi vfat umask=0077,noauto,x-systemd.automount,x-systemd.idle-timeout=20 0 0
EOF
mkdir -p "$root/etc/systemd/journald.conf.d" "$root/etc/systemd/system/corvent.service.d"
cat > "$root/etc/systemd/journald.conf.d/corvent-appliance.conf" <<EOF
# The journal outlives reboots on the data partition, within a cap.
[Journal]
Storage=persistent
SystemMaxUse=${journal_mib}M
EOF
cat > "$root/etc/systemd/system/corvent.service.d/appliance.conf" <<EOF
# Corvent.ini beside the program points onto the data partition.
[Unit]
RequiresMountsFor=/data/corvent /var/lib/corvent /var/cache/corvent
[Service]
ReadWritePaths=/data/corvent
EOF
# One machine id for the kiosk's whole life, whichever slot runs: it names the journal's
# folder. It lives with the boot selection, which no update replaces.
machine_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "$machine_id" > "$root/etc/machine-id"
# Nothing left for the first boot to update in a root that cannot be written.
touch "$root/etc/.updated" "$root/var/.updated"
# Nor for apt, dpkg's backup or e2scrub to do on it: a root slot is replaced whole.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
  e2scrub_reap.service; do
  [[ ! -e $root/lib/systemd/system/$unit ]] || chroot "$root" systemctl disable --quiet "$unit" >&2
done

# The update engine: the two slots, GRUB's boot selection on the ESP, its state on the data
# partition, and the one certificate a bundle must verify against.
version=${version:-$(dpkg-deb -f "$deb" Version)}
echo "$version" > "$root/etc/corvent-version"
install -D -m 0644 "$cert" "$root/etc/rauc/site.cert.pem"
cat > "$root/etc/rauc/system.conf" <<EOF
[system]
compatible=corvent-appliance
bootloader=grub
grubenv=/boot/efi/EFI/BOOT/grubenv
data-directory=/data/rauc
mountprefix=/run/rauc
# Only bundles whose whole content the signature covers, checked as it is read.
bundle-formats=-plain

[keyring]
path=/etc/rauc/site.cert.pem

[handlers]
post-install=/usr/lib/corvent-appliance/post-install

[slot.rootfs.0]
device=/dev/disk/by-partlabel/corvent-a
type=ext4
bootname=A

[slot.rootfs.1]
device=/dev/disk/by-partlabel/corvent-b
type=ext4
bootname=B
EOF
[[ -z $version_file ]] || echo "$version" > "$version_file"

# The slot's keeping (scripts/appliance/): marked good once the kiosk is up, given up after the
# bound, the update's outcome recorded for the fleet view; and a hang caught by the hardware
# watchdog, which resets the machine into GRUB's count.
here=$(dirname "$(realpath "$0")")
install -D -m 0755 "$here/appliance/corvent-slot" "$root/usr/lib/corvent-appliance/corvent-slot"
install -m 0755 "$here/appliance/corvent-update" "$root/usr/sbin/corvent-update"
printf '#!/bin/sh\nexec /usr/lib/corvent-appliance/corvent-slot installed\n' \
  > "$root/usr/lib/corvent-appliance/post-install"
chmod 0755 "$root/usr/lib/corvent-appliance/post-install"
install -m 0644 "$here/appliance/corvent-slot-good.service" \
  "$here/appliance/corvent-slot-metrics.service" "$root/etc/systemd/system/"
cat > "$root/etc/systemd/system/corvent-slot-deadline.timer" <<EOF
# The bound for the kiosk to get up on this slot after a boot.
[Unit]
Description=Deadline for the kiosk to get ready on this root slot

[Timer]
OnBootSec=${good_within}s
AccuracySec=1s

[Install]
WantedBy=timers.target
EOF
cat > "$root/etc/systemd/system/corvent-slot-deadline.service" <<EOF
# A slot whose kiosk did not get up in time: back to the slot the machine came from.
[Unit]
Description=Go back to the other root slot if the kiosk is not ready

[Service]
Type=oneshot
ExecStart=/usr/lib/corvent-appliance/corvent-slot deadline ${good_within}s
EOF
mkdir -p "$root/etc/systemd/system.conf.d"
cat > "$root/etc/systemd/system.conf.d/corvent-watchdog.conf" <<EOF
# A machine that hangs is reset by its hardware watchdog; GRUB counts the boot.
[Manager]
RuntimeWatchdogSec=30s
EOF
chroot "$root" systemctl enable corvent-slot-good.service corvent-slot-metrics.service \
  corvent-slot-deadline.timer >&2

# Updates from the site's web server, when its file names an address: looked for at the site's
# time (03:00 by default), spread over a while (an hour) so a fleet does not ask all at once.
site_value() {
  sed -n "s/^$1=//p" "$site" | tail -n 1 | sed "s/^[\"']\(.*\)[\"']\$/\1/"
}
update_url=$(site_value CORVENT_UPDATE_URL)
update_at=$(site_value CORVENT_UPDATE_AT)
update_at=${update_at:-03:00}
update_spread=$(site_value CORVENT_UPDATE_SPREAD)
update_spread=${update_spread:-1h}
install -m 0755 "$here/appliance/corvent-fetch" "$root/usr/lib/corvent-appliance/corvent-fetch"
cat > "$root/etc/systemd/system/corvent-fetch.service" <<EOF
# A newer bundle from the site's address (CORVENT_UPDATE_URL), installed, and the machine
# restarted into it.
[Unit]
Description=Look for a newer kiosk version at the site's address
RequiresMountsFor=/data/rauc
Wants=network-online.target
After=network-online.target corvent-slot-good.service

[Service]
Type=oneshot
EnvironmentFile=-/etc/default/corvent
ExecStart=/usr/lib/corvent-appliance/corvent-fetch
EOF
if [[ -n $update_url ]]; then
  [[ $update_url =~ ^https?://[^[:space:]]+$ ]] ||
    { echo "build-appliance: CORVENT_UPDATE_URL takes an http or https address" >&2; exit 1; }
  ! command -v systemd-analyze >/dev/null || systemd-analyze calendar "$update_at" >/dev/null ||
    { echo "build-appliance: CORVENT_UPDATE_AT is no systemd calendar time" >&2; exit 1; }
  cat > "$root/etc/systemd/system/corvent-fetch.timer" <<EOF
# When the kiosk looks for a newer version: the site's CORVENT_UPDATE_AT and _SPREAD.
[Unit]
Description=Look for a newer kiosk version at the site's time

[Timer]
OnCalendar=$update_at
RandomizedDelaySec=$update_spread

[Install]
WantedBy=timers.target
EOF
  chroot "$root" systemctl enable corvent-fetch.timer >&2
fi

# A bundle's slot: as small as its content allows; read-only, it never needs room to grow.
if [[ -n $slot_image ]]; then
  used_mib=$(($(du -sm "$root" | cut -f1)))
  rm -f "$slot_image"
  mkfs.ext4 -q -F -L corvent-root -d "$root" "$slot_image" "$((used_mib + used_mib / 10 + 64))M"
  say "wrote $slot_image (version $version)"
  exit 0
fi

# EFI system partition: GRUB from Debian's own modules at the removable-media path, which
# firmware finds with no boot entry of its own; written through mtools, so no mount is needed.
esp=$work/esp.img
mkfs.vfat -F 32 -n CORVENTESP -i "$esp_id" -C "$esp" $((esp_mib * 1024)) >/dev/null
# GRUB's first step finds the ESP by its id, wherever the disk sits among others.
cat > "$work/early.cfg" <<EOF
search --no-floppy --fs-uuid --set=root ${esp_id:0:4}-${esp_id:4:4}
set prefix=(\$root)/EFI/BOOT
configfile \$prefix/grub.cfg
EOF
# The boot selection, in the variables that RAUC's GRUB back end reads and writes in grubenv:
# the first slot of ORDER that is marked good (x_OK=1) and has boots left. Each boot of a slot
# counts in x_TRY, which RAUC's mark-good clears once the kiosk is up; a slot that used up
# --boot-tries boots without getting there is passed over for the next one.
{
  cat <<EOF
set timeout=0
set ORDER="A B"
set A_OK=0
set B_OK=0
set A_TRY=0
set B_TRY=0
set MACHINE_ID=
load_env
regexp --set=1:disk '^([^,]*),' "\$root"
set slot=
EOF
  echo "for s in \$ORDER; do"
  for s in A B; do
    echo "  if [ -z \"\$slot\" -a \"\$s\" = $s -a \"\$${s}_OK\" = 1 ]; then"
    echo "    if [ \"\$${s}_TRY\" = 0 ]; then ${s}_TRY=1; slot=$s"
    for ((n = 1; n < boot_tries; n++)); do
      echo "    elif [ \"\$${s}_TRY\" = $n ]; then ${s}_TRY=$((n + 1)); slot=$s"
    done
    echo "    fi"
    echo "  fi"
  done
  echo "done"
  cat <<EOF
# No slot with boots left: the first good one all the same, since a kiosk keeps trying.
for s in \$ORDER; do
  if [ -z "\$slot" -a "\$s" = A -a "\$A_OK" = 1 ]; then slot=A; fi
  if [ -z "\$slot" -a "\$s" = B -a "\$B_OK" = 1 ]; then slot=B; fi
done
if [ -z "\$slot" ]; then slot=A; fi
save_env A_TRY B_TRY
EOF
} > "$work/grub.cfg"
cat >> "$work/grub.cfg" <<EOF
if [ -n "\$MACHINE_ID" ]; then id_arg="systemd.machine_id=\$MACHINE_ID"; fi
if [ "\$slot" = A ]; then
  dev="(\$disk,gpt2)"
  part=$part_a
else
  dev="(\$disk,gpt3)"
  part=$part_b
fi
menuentry "corvent \$slot" {
  linux \$dev/boot/vmlinuz root=PARTUUID=\$part ro rauc.slot=\$slot \$id_arg $kernel_args
  initrd \$dev/boot/initrd.img
}
EOF
grub-editenv "$work/grubenv" create
grub-editenv "$work/grubenv" set ORDER="A B" A_OK=1 A_TRY=0 B_OK=0 B_TRY=0 \
  MACHINE_ID="$machine_id"
grub-mkimage -O x86_64-efi -p /EFI/BOOT -c "$work/early.cfg" -o "$work/BOOTX64.EFI" \
  part_gpt fat ext2 normal configfile search search_fs_uuid search_label linux echo test \
  loadenv regexp reboot halt sleep efi_gop efi_uga all_video
mmd -i "$esp" ::/EFI ::/EFI/BOOT
mcopy -i "$esp" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$esp" "$work/grub.cfg" ::/EFI/BOOT/grub.cfg
mcopy -i "$esp" "$work/grubenv" ::/EFI/BOOT/grubenv

# Each slot has room for later versions to grow.
used_mib=$(($(du -sm "$root" | cut -f1)))
slot_mib=$((used_mib + used_mib / 2 + 256))
# A MiB before the first partition and one after the last hold GPT's two tables.
total_mib=$((1 + esp_mib + 2 * slot_mib + data_mib + 1))
rm -f "$output.part"
truncate -s "${total_mib}M" "$output.part"
sfdisk --quiet "$output.part" <<EOF
label: gpt
start=1MiB, size=${esp_mib}MiB, type=U, name=corvent-esp
start=$((1 + esp_mib))MiB, size=${slot_mib}MiB, type=L, name=corvent-a, uuid=$part_a
start=$((1 + esp_mib + slot_mib))MiB, size=${slot_mib}MiB, type=L, name=corvent-b, uuid=$part_b
start=$((1 + esp_mib + 2 * slot_mib))MiB, size=${data_mib}MiB, type=L, name=corvent-data
EOF
dd if="$esp" of="$output.part" bs=1M seek=1 conv=notrunc,sparse status=none
mkfs.ext4 -q -F -U "$slot_uuid" -L corvent-root -d "$root" \
  -E offset=$(((1 + esp_mib) * 1024 * 1024)) "$output.part" "${slot_mib}M"
mkfs.ext4 -q -F -U "$data_uuid" -L corvent-data -d "$data" \
  -E offset=$(((1 + esp_mib + 2 * slot_mib) * 1024 * 1024)) "$output.part" "${data_mib}M"
mv "$output.part" "$output"
say "wrote $output (${total_mib} MiB, version $version)"
