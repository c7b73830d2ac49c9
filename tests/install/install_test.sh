#!/usr/bin/env bash
# Installs the build as a user would, with `cmake --install BUILD --prefix
# DIR` to a directory chosen only then, and builds consumer.c against it
# with a C compiler and pkg-config alone, and with find_package(xap); runs
# both. Then installs it staged (DESTDIR) at its configured prefix and
# checks that the service unit names the hub and the settings file of
# that same install.
set -euo pipefail
build=$1 source=$2 cc=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

prefix=$root/some/where
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/xap-hub"

pcdir=$(dirname "$(find "$prefix" -name xap.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
cflags=$(pkg-config --cflags xap | sed "s/ *$//")
[ "$cflags" = "-I$prefix/include" ] || { echo "pkg-config --cflags xap gives '$cflags'"; exit 1; }
# A C compiler and the library alone: no C++ runtime is needed.
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags xap) \
  "$source" -o "$root/consumer" $(pkg-config --libs xap)
# Direction and type are enums of their own: a declaration that swaps
# them does not compile with these warnings, the same one in order does.
for order in "XAP_BSC_OUTPUT, XAP_BSC_LEVEL" "XAP_BSC_LEVEL, XAP_BSC_OUTPUT"; do
  printf '#include <xap/bsc.h>\nconst XapBscDeclaration d = {"x", 1, %s};\n' "$order" \
    >"$root/order.c"
  # shellcheck disable=SC2046
  if "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers \
    $(pkg-config --cflags xap) -c "$root/order.c" -o "$root/order.o" 2>/dev/null; then
    built=yes
  else
    built=no
  fi
  case "$order:$built" in
    XAP_BSC_OUTPUT*:yes | XAP_BSC_LEVEL*:no) ;;
    *) echo "a declaration of {\"x\", 1, $order} built: $built"; exit 1 ;;
  esac
done
# Run in a network of its own, as every program a test runs (as root, as
# in the emulated builds' namespace, without a user namespace of its own).
private=(unshare -rn)
[ "$(id -u)" -eq 0 ] && private=(unshare -n)
out=$("${private[@]}" "$root/consumer")
expected="$(sed -n 's/^Version: //p' "$pcdir/xap.pc") on 2 14"
[ "$out" = "$expected" ] || { echo "got '$out', expected '$expected'"; exit 1; }

mkdir "$root/cmake"
cp "$source" "$root/cmake/consumer.c"
cat > "$root/cmake/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(xap REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE xap::xap)
CM
cmake -S "$root/cmake" -B "$root/cmake/build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$root/cmake/build" >/dev/null
out=$("${private[@]}" "$root/cmake/build/consumer")
[ "$out" = "$expected" ] || { echo "cmake: got '$out'"; exit 1; }

# The configured prefix, staged: the unit reads the settings file that
# this install put in place, and starts the hub it installed.
stage=$root/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
configured=$(sed -n 's/^prefix=//p' "$build/xap.pc")
unit=$(find "$stage" -name xap-hub.service | head -n 1)
settings=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
hub=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
[ -f "$stage$settings" ] || { echo "the unit reads $settings, not installed"; exit 1; }
[ -x "$stage$hub" ] || { echo "the unit starts $hub, not installed"; exit 1; }
case $settings in
  /etc/*) [ "$configured" = /usr ] || { echo "$settings is outside $configured"; exit 1; } ;;
  "$configured"/*) ;;
  *) echo "$settings is outside $configured"; exit 1 ;;
esac
# The device template runs the programs of this install: the lamp it
# installed as xap-device@xap-example-lamp.
template=$(find "$stage" -name 'xap-device@.service' | head -n 1)
device=$(sed -n 's/^ExecStart=\([^ ]*\)%i .*/\1/p' "$template")
[ "$device" = "$configured/bin/" ] || { echo "the device template runs ${device}%i"; exit 1; }
[ -x "$stage${device}xap-example-lamp" ] || { echo "${device}xap-example-lamp is not installed"; exit 1; }
[ -x "$prefix/bin/xap-example-lamp" ] || { echo "no lamp in $prefix/bin"; exit 1; }
echo "ok: $out; the unit reads $settings; the device template runs $device%i"
