#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they
# are missing. As a normal user it names them instead.
set -euo pipefail

needed=(cmake g++ make pkg-config libgtest-dev iproute2 util-linux
        clang libclang-rt-14-dev)
if [ "${XAP_DEPS_BENCH:-0}" = 1 ]; then needed+=(libbenchmark-dev valgrind python3); fi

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
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
