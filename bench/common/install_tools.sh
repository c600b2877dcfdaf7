# Sourced by the benchmark scripts: brings in the peers and their tools when missing: wrk and
# nginx, and the kiosk browsers with the compositor they run in.
install_tools() {
  command -v wrk >/dev/null && command -v nginx >/dev/null && command -v cage >/dev/null &&
    command -v cog >/dev/null && command -v chromium >/dev/null &&
    command -v Xwayland >/dev/null && return
  # Installing nginx must not start the system's nginx service.
  local made_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=yes
  fi
  apt-get install -y nginx wrk
  apt-get install -y --no-install-recommends cage xwayland cog chromium
  [[ -n $made_policy ]] && rm -f /usr/sbin/policy-rc.d
  return 0
}
