#!/usr/bin/env bash
# Installs the Debian packages given as arguments (by default those that
# building and testing need) when they are missing. As a normal user it
# names them instead and fails.
#   tests/deps.sh [PACKAGE...]
set -euo pipefail

needed=("$@")
if [ ${#needed[@]} -eq 0 ]; then
  # systemd: systemd-socket-activate and systemd-analyze, which the hub's
  # activation tests and unit checks run (the hub links no part of it).
  needed=(cmake g++ make pkg-config libgtest-dev iproute2 util-linux
          clang libclang-rt-14-dev systemd)
  # The tools' JSON output, and a real terminal for their device view's test.
  needed+=(nlohmann-json3-dev tmux)
  # The MQTT bridge, its broker for the tests, and certificates for its TLS test.
  needed+=(mosquitto mosquitto-clients libmosquitto-dev openssl)
  if [ "${XAP_DEPS_BENCH:-0}" = 1 ]; then needed+=(libbenchmark-dev valgrind python3); fi
fi

find_missing() {
  missing=()
  for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
}
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
# Stages that run side by side (.ci/run) may each install what they need:
# one at a time, each looking again once it is its turn.
exec 9>/run/lock/xap-deps.lock
flock -w 900 9
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
# XAP_DEPS_PROGRESS=1 shows apt's own progress (the demo does).
# Appended to: ">" would truncate a file that standard output goes to.
quiet=(-qq) out=/dev/null
if [ "${XAP_DEPS_PROGRESS:-0}" = 1 ]; then quiet=() out=/dev/stdout; fi
apt-get update "${quiet[@]}"
# No package may start a service while it installs (a broker on the
# machine's own interfaces, say): policy-rc.d refuses every start.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
status=0
# Without recommends: qemu-user, for one, would bring qemu-user-binfmt,
# which registers the emulator for the whole machine.
DEBIAN_FRONTEND=noninteractive apt-get install -y "${quiet[@]}" --no-install-recommends \
  "${missing[@]}" >>"$out" || status=$?
[ "$own_policy" = 1 ] && rm -f "$policy"
exit "$status"
