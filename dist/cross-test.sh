#!/usr/bin/env bash
# Cross-builds the project for ARM Debian systems and runs the whole test
# suite of each build under user-mode emulation (qemu-user).
#
#   dist/cross-test.sh [--build] [arm64] [armhf]     (default: both)
#
# Builds in build-<arch>/ with cmake/toolchain-debian-cross.cmake, with
# GoogleTest built for the target from the sources that libgtest-dev ships,
# then makes the Debian packages for the target there (build-<arch>/*.deb).
# --build only builds, for a run later that builds nothing more (.ci/run
# builds beside other stages).
#
# The test programs start other target programs (the hub, the tools, the
# installed-tree consumer). The kernel runs those through qemu by a
# binfmt_misc entry that this script registers inside a user and mount
# namespace of its own: the entry exists only for the processes of this
# run, and the machine's own binfmt_misc is left untouched. The network
# tests make their private networks inside that namespace.
#
# Environment: XAP_CROSS_JOBS (build jobs, default nproc; the tests, which
# mostly wait for the emulated programs' timers and peers, run four to a
# job), XAP_CROSS_EXCLUDE (a ctest -E pattern added to the built-in one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_only=0
if [ "${1:-}" = --build ]; then
  build_only=1
  shift
fi
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(arm64 armhf)

# Tests whose assumptions emulation breaks:
# - iniWriterCrash kills a rewriting child after 0 to 4 ms; an emulated
#   child needs longer than that to finish its first rewrite.
# - three DeviceNet tests wait until the device sits in select() by reading
#   /proc/PID/syscall; under qemu that file shows the host's system call
#   numbers of the emulator, never the target's select.
exclude='^iniWriterCrash\.|^DeviceNet\.(SignalWhileWaitingSendsOneStopHeartbeatAndExits0|BehindHubItTakesPort3640AndHubDropsItOnStop|LampAnswersCommandsSentToItWithEvents)$'
[ -n "${XAP_CROSS_EXCLUDE:-}" ] && exclude="$exclude|$XAP_CROSS_EXCLUDE"
# - on armhf, qemu-arm (7.2) hands an IP_RECVERR report over without its
#   offender address (family 0, 0.0.0.0), so the hub cannot tell that a
#   report was raised on its own host and rightly ignores it; the two tests
#   of unreachable reports need the offender.
exclude_armhf='^HubNet\.(ClientWhosePortHasGoneIsDroppedAndTheOthersMissNothing|ForgedUnreachableReportsDoNotDropALiveClient)$'

needed=(cmake make pkg-config libgtest-dev qemu-user iproute2 util-linux dpkg-dev)
for arch in "${arches[@]}"; do
  case $arch in
    arm64 | armhf) needed+=("crossbuild-essential-$arch") ;;
    *) echo "unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
  esac
done
bash tests/deps.sh "${needed[@]}"

jobs=${XAP_CROSS_JOBS:-$(nproc)}

# The ELF magic and mask that select the target's programs, as
# binfmt_misc takes them.
binfmt_entry() {
  case $1 in
    arm64)
      printf ':xap-aarch64:M::%s:%s:%s:F' \
        '\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
        '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
        "$(command -v qemu-aarch64)" ;;
    armhf)
      printf ':xap-arm:M::%s:%s:%s:F' \
        '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' \
        '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
        "$(command -v qemu-arm)" ;;
  esac
}

# Runs ctest for one build inside a new user and mount namespace. As root
# the namespace maps every user id to itself, so tests that change file
# owners still can; otherwise only the caller is mapped (as root), and
# those tests are left out.
run_emulated_tests() {
  local arch=$1 build=$2 sysroot=$3 pattern=$exclude
  [ "$arch" = armhf ] && pattern="$pattern|$exclude_armhf"
  local inner='
    for _ in $(seq 200); do [ -n "$(cat /proc/self/uid_map)" ] && break; sleep 0.01; done
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    echo "$XAP_BINFMT" > /proc/sys/fs/binfmt_misc/register
    ctest --test-dir "$XAP_BUILD" --output-on-failure -j"$XAP_JOBS" \
      --timeout 300 -LE wait -E "$XAP_EXCLUDE" || exit 1
    # The hub'"'"'s notifications to its service manager wait for watchdog
    # pings: they run on the target too, as socket activation does above.
    exec ctest --test-dir "$XAP_BUILD" --output-on-failure -j"$XAP_JOBS" \
      --timeout 300 -L wait -R "^HubNotify\\."'
  if [ "$(id -u)" -ne 0 ]; then
    pattern="$pattern|^iniWriter\.(RewriteKeepsPermissionBitsAndOwner|UnreadableExistingFileIsNotReplaced)$"
  fi
  export XAP_BINFMT="$(binfmt_entry "$arch")" XAP_BUILD="$build" \
    XAP_JOBS="$((jobs * 4))" XAP_EXCLUDE="$pattern" QEMU_LD_PREFIX="$sysroot"
  if [ "$(id -u)" -ne 0 ]; then
    timeout 900 unshare -r --mount --fork bash -c "$inner"
    return
  fi
  unshare --user --mount --fork bash -c "$inner" &
  local pid=$! own
  own=$(readlink /proc/self/ns/user)
  for _ in $(seq 200); do
    [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$own" ] && break
    sleep 0.01
  done
  echo '0 0 4294967295' > "/proc/$pid/uid_map"
  echo '0 0 4294967295' > "/proc/$pid/gid_map"
  wait "$pid"
}

for arch in "${arches[@]}"; do
  start=$(date +%s)
  build=$root/build-$arch
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-debian-cross.cmake"
    -DXAP_CROSS_ARCH="$arch")
  # GNUInstallDirs gives no multiarch library directory to a cross build:
  # name it, as the target's Debian packages have it. The cross sysroot is
  # /usr/TRIPLE, as the toolchain file has it.
  triple=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  sysroot=/usr/$triple
  gtest=$build/gtest
  # A build directory made with an earlier toolchain file starts afresh.
  if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -q toolchain-debian-cross "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi

  echo "== $arch: GoogleTest for the target"
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build/gtest-build" \
      "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib \
      -DBUILD_GMOCK=OFF >/dev/null
    cmake --build "$build/gtest-build" -j"$jobs" >/dev/null
    cmake --install "$build/gtest-build" >/dev/null
  fi

  echo "== $arch: build"
  cmake -S . -B "$build" "${toolchain[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triple" -DXAP_WERROR=ON \
    -DXAP_WAIT_TESTS=OFF \
    -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$build" -j"$jobs"
  if [ "$build_only" = 1 ]; then
    echo "== $arch: built in $(($(date +%s) - start)) s"
    continue
  fi

  echo "== $arch: tests under qemu"
  run_emulated_tests "$arch" "$build" "$sysroot"

  echo "== $arch: packages"
  rm -f "$build"/*.deb
  (cd "$build" && cpack --config CPackConfig.cmake >/dev/null 2>&1) ||
    { echo "cpack failed for $arch" >&2; exit 1; }
  for deb in "$build"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
      { echo "$deb: not built for $arch" >&2; exit 1; }
    echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  done
  hub_deb=$(ls "$build/xap-hub_"*"_$arch.deb")
  dpkg-deb -f "$hub_deb" Depends | grep -q "libc6 (>= " ||
    { echo "xap-hub for $arch has no libc6 dependency" >&2; exit 1; }
  # The boards get the units of every other build: the socket, and the
  # service of Type=notify.
  listing=$(dpkg-deb -c "$hub_deb")
  grep -q ' \./lib/systemd/system/xap-hub\.socket$' <<<"$listing" ||
    { echo "xap-hub for $arch has no xap-hub.socket" >&2; exit 1; }
  dpkg-deb --fsys-tarfile "$hub_deb" | tar -xOf - ./lib/systemd/system/xap-hub.service |
    grep -qx Type=notify || { echo "xap-hub for $arch has no Type=notify service" >&2; exit 1; }
  echo "$arch: xap-hub.socket and a Type=notify service"
  echo "== $arch: done in $(($(date +%s) - start)) s"
done
