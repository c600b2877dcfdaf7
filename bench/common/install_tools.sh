# Sourced by the benchmark scripts: brings in wrk and nginx, the peers' tools, when missing.
install_tools() {
  command -v wrk >/dev/null && command -v nginx >/dev/null && return
  # Installing nginx must not start the system's nginx service.
  local made_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=yes
  fi
  apt-get install -y nginx wrk
  [[ -n $made_policy ]] && rm -f /usr/sbin/policy-rc.d
  return 0
}
