#!/bin/bash
# Builds a signed update bundle for the kiosk's appliance: the root slot that
# build-appliance.sh would write, from the same inputs, as a RAUC bundle signed with the
# site's key. A kiosk installs it only when it verifies against the site's certificate, which
# its image carries. OUTPUT.version holds the bundle's version: a site's web server offers both
# files to kiosks that look for updates (CORVENT_UPDATE_URL).
#
#   bash scripts/build-bundle.sh --deb corvent_1.0_amd64.deb --site-defaults corvent.site \
#        --cert site.cert.pem --key site.key.pem --output corvent.raucb \
#        [--overlay DIR] [--extra-packages "a b"] [--version TEXT] [--cache DIR]
#        [--good-within SECONDS] [--boot-tries N]
#
# The key stays on the machine that builds the bundles; never on a kiosk. Runs as root.
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

key="" cert="" output="" pass=()
while (($#)); do
  case $1 in
    --key) key=$2 ;;
    --cert) cert=$2 ;;
    --output) output=$2 ;;
    --deb | --site-defaults | --overlay | --extra-packages | --version | --cache | \
      --good-within | --boot-tries)
      pass+=("$1" "$2") ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $key && -n $cert && -n $output ]] || usage
[[ -f $key ]] || { echo "build-bundle: no key $key" >&2; exit 1; }
[[ -f $cert ]] || { echo "build-bundle: no certificate $cert" >&2; exit 1; }
for tool in rauc mksquashfs; do
  command -v "$tool" >/dev/null || {
    echo "build-bundle: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvent-bundle.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bundle"
bash "$(dirname "$0")/build-appliance.sh" "${pass[@]}" --cert "$cert" \
  --slot-image "$work/bundle/root.ext4" --version-file "$work/version"
version=$(cat "$work/version")

cat > "$work/bundle/manifest.raucm" <<EOF
[update]
compatible=corvent-appliance
version=$version

[bundle]
format=verity

[image.rootfs]
filename=root.ext4
EOF
rm -f "$output"
# zstd at level 3: the slot compressed in seconds where mksquashfs's default (gzip) takes two
# minutes, for about 2 % more bytes to download; Debian's kernel reads both.
rauc bundle --cert="$cert" --key="$key" --keyring="$cert" \
  --mksquashfs-args="-comp zstd -Xcompression-level 3" "$work/bundle" "$output" >&2
# Beside it, its version: what a kiosk reads first to tell whether the bundle is newer.
echo "$version" > "$output.version"
echo "build-bundle: wrote $output and $output.version (version $version)" >&2
