#!/usr/bin/env bash
# Installs the build into a scratch root, then builds consumer.c against it
# with pkg-config and with find_package(xap), and runs both.
set -euo pipefail
build=$1 source=$2 cc=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR="$root/stage" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^prefix=//p' "$build/xap.pc")
test -x "$root/stage$prefix/bin/xap-hub"

pcdir=$(dirname "$(find "$root/stage" -name xap.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_SYSROOT_DIR="$root/stage"
# A C compiler and the library alone: no C++ runtime is needed.
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags xap) \
  "$source" -o "$root/consumer" $(pkg-config --libs xap)
out=$("$root/consumer")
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
  -DCMAKE_PREFIX_PATH="$root/stage$prefix" >/dev/null
cmake --build "$root/cmake/build" >/dev/null
out=$("$root/cmake/build/consumer")
[ "$out" = "$expected" ] || { echo "cmake: got '$out'"; exit 1; }
echo "ok: $out"
