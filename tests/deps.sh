#!/usr/bin/env bash
# Installs the Debian packages given as arguments (by default those that
# building and testing need) when they are missing. As a normal user it
# names them instead and fails.
#   tests/deps.sh [PACKAGE...]
set -euo pipefail

needed=("$@")
if [ ${#needed[@]} -eq 0 ]; then
  needed=(cmake g++ make pkg-config libgtest-dev iproute2 util-linux
          clang libclang-rt-14-dev
          mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev openssl)
  if [ "${XAP_DEPS_BENCH:-0}" = 1 ]; then needed+=(libbenchmark-dev valgrind python3); fi
fi

missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -qq
# Without recommends: qemu-user, for one, would bring qemu-user-binfmt,
# which registers the emulator for the whole machine.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
