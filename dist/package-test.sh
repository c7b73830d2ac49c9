#!/usr/bin/env bash
# Builds the Debian packages for this machine (build-pkg/), unpacks them
# into a scratch root with dpkg -x, and checks what a Debian user gets:
# metadata, files, a C device application built against the unpacked tree
# through pkg-config, the installed programs, the manual pages, and the
# service unit (dist/check-unit.sh).
#
#   dist/package-test.sh [BUILD]     (default build-pkg/; see build-packages.sh)
#
# Nothing here opens a network socket outside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-$src/build-pkg}")

needed=(man-db lintian file binutils)
bash "$src/tests/deps.sh" "${needed[@]}"

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== packages"
bash "$src/dist/build-packages.sh" "$build" >/dev/null || fail "the packages do not build"
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(xap VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
[ -n "$version" ] || version=$(sed -n 's/^Version: //p' "$build/xap.pc")
hub_deb=$build/xap-hub_${version}-1_${arch}.deb
dev_deb=$build/libxap-dev_${version}-1_${arch}.deb
for deb in "$hub_deb" "$dev_deb"; do
  [ -f "$deb" ] || fail "no $deb"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

echo "== lintian"
# No errors; the warnings are shown.
lintian_out=$(lintian --tag-display-limit 0 "$hub_deb" "$dev_deb" "$build"/xap-mqtt_*.deb 2>&1 | grep -v '^running with root' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi
echo "ok"

echo "== metadata"
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$hub_deb" Package)" = xap-hub ] || fail "hub package name"
[ "$(field "$dev_deb" Package)" = libxap-dev ] || fail "dev package name"
for deb in "$hub_deb" "$dev_deb"; do
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no maintainer"
  [ "$(field "$deb" Description | wc -l)" -ge 3 ] || fail "$deb: no long description"
done
field "$hub_deb" Depends | grep -q 'libc6 (>= ' || fail "hub: no libc6 dependency from dpkg-shlibdeps"
dpkg-deb -e "$hub_deb" "$work/control"
for conffile in /etc/default/xap-hub /etc/xap-sensors.ini; do
  grep -qx "$conffile" "$work/control/conffiles" || fail "$conffile is not a conffile"
done
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script does not parse"
done
echo "ok"

echo "== files"
dpkg -x "$hub_deb" "$root"
dpkg -x "$dev_deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
hub_files=(usr/bin/xap-hub usr/bin/xap-send usr/bin/xap-listen usr/bin/xap-sensors usr/bin/xap-example-lamp
  lib/systemd/system/xap-hub.service lib/systemd/system/xap-hub.socket etc/default/xap-hub
  lib/systemd/system/xap-sensors.service etc/xap-sensors.ini
  usr/share/man/man1/xap-hub.1.gz usr/share/man/man1/xap-send.1.gz usr/share/man/man1/xap-listen.1.gz
  usr/share/man/man1/xap-sensors.1.gz usr/share/man/man1/xap-example-lamp.1.gz
  usr/share/doc/xap-hub/copyright usr/share/doc/xap-hub/changelog.Debian.gz
  usr/share/doc/xap-hub/examples/xap-device@.service)
dev_files=(usr/include/xap/xap.h usr/include/xap/bsc.h usr/include/xap/ini.h usr/include/xap/version.h
  "usr/lib/$multiarch/libxap.a" "usr/lib/$multiarch/pkgconfig/xap.pc"
  "usr/lib/$multiarch/cmake/xap/xapConfig.cmake" usr/share/man/man3/libxap.3.gz
  usr/share/doc/libxap-dev/copyright usr/share/doc/libxap-dev/changelog.Debian.gz
  usr/share/doc/libxap-dev/examples/lamp.c)
listing() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
# Listings taken whole: grep -q in a pipe may close it early.
hub_listing=$(listing "$hub_deb")
dev_listing=$(listing "$dev_deb")
for file in "${hub_files[@]}"; do grep -qx "$file" <<<"$hub_listing" || fail "xap-hub lacks $file"; done
for file in "${dev_files[@]}"; do grep -qx "$file" <<<"$dev_listing" || fail "libxap-dev lacks $file"; done
# Each file in one package only.
dups=$( (listing "$hub_deb"; listing "$dev_deb") | grep -v '/$' | sort | uniq -d)
[ -z "$dups" ] || fail "in both packages: $dups"
for program in xap-hub xap-send xap-listen xap-sensors xap-example-lamp; do
  file "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
for package in xap-hub libxap-dev; do
  zcat "$root/usr/share/doc/$package/changelog.Debian.gz" | head -n 1 |
    grep -q "^$package ($version-1) " || fail "$package: changelog"
done
echo "ok"

echo "== a C device application built through pkg-config"
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
cflags=$(pkg-config --cflags xap)
libs=$(pkg-config --libs xap)
[[ "$cflags" == *"$root/usr/include"* ]] || fail "pkg-config --cflags gives '$cflags'"
cat >"$work/device.c" <<'EOF'
/* Parses a heartbeat and prints what the hub would read from it. */
#include <xap/version.h>
#include <xap/xap.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char *argv[]) {
    static ParsedMessage msg;
    const char *text = "xap-hbeat\n{\nv=12\nhop=1\nuid=FF00A100\n"
                       "class=xap-hbeat.alive\nsource=acme.lamp.desk\n"
                       "interval=60\nport=3640\n}\n";
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("device %s\n", XAP_VERSION);
        return 0;
    }
    msg.rawLength = (int32_t)strlcpy(msg.raw, text, sizeof msg.raw);
    if (parseMsgF(&msg) != 7) return 1;
    printf("type %d port %s source %s\n", xapGetTypeF(&msg),
           xapGetValueF(&msg, "XAP-HBEAT", "Port"),
           xapGetValueF(&msg, "xap-hbeat", "source"));
    return 0;
}
EOF
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags "$work/device.c" -o "$work/device" $libs
# Every program this script runs runs in a network of its own, so that one
# that wrongly went on to start reaches nothing.
private() { unshare -rn "$@"; }
[ "$(private "$work/device" --version)" = "device $version" ] || fail "device --version"
out=$(private "$work/device")
[ "$out" = "type 1 port 3640 source acme.lamp.desk" ] || fail "device printed '$out'"
echo "ok: $out"

# The example of libxap(3) compiles and links against the same tree (it is
# not run: it would start an endpoint on eth0).
zcat "$root/usr/share/man/man3/libxap.3.gz" | sed -n '/^\.SH EXAMPLES/,/^\.EE/p' |
  sed -n '/^\.EX/,/^\.EE/p' | sed '1d;$d' | sed 's/\\e/\\/g; s/\\-/-/g' >"$work/watch.c"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags "$work/watch.c" -o "$work/watch" $libs ||
  fail "the example of libxap(3) does not build"
echo "ok: the example of libxap(3) builds"

# So does the device application of the README, without a warning.
# The first C block; awk reads to the end, since sed would end with
# SIGPIPE (a failure under pipefail) if it left early.
sed -n '/^## Writing a device application/,$p' README.md |
  awk '/^```c$/ && !done { inside = 1; next } inside && /^```$/ { inside = 0; done = 1 } inside' >"$work/readme.c"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags "$work/readme.c" -o "$work/readme" $libs ||
  fail "the C example of README.md does not build without warnings"
echo "ok: the C example of README.md builds"

# And the example lamp's source that the package holds.
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags "$root/usr/share/doc/libxap-dev/examples/lamp.c" \
  -o "$work/xap-example-lamp" $libs || fail "the packaged examples/lamp.c does not build without warnings"
[ "$(private "$work/xap-example-lamp" --version)" = "xap-example-lamp $version" ] || fail "lamp --version"
echo "ok: the packaged lamp.c builds"

echo "== installed programs"
# --help and --version are answered before any socket is made.
set +e
private "$root/usr/bin/xap-hub" --help >"$work/help" 2>&1; status=$?
set -e
[ $status -eq 1 ] || fail "xap-hub --help exit status $status"
grep -q -- "--interface IF     Default eth0" "$work/help" || fail "xap-hub --help: $(cat "$work/help")"
# Whole output to a file first: grep -q in a pipe may close it early.
for tool in xap-send xap-listen xap-sensors; do
  private "$root/usr/bin/$tool" --help >"$work/help" || fail "$tool --help exit status $?"
  grep -q "^Usage: $tool" "$work/help" || fail "$tool --help: $(cat "$work/help")"
done
for page in "$root"/usr/share/man/man1/*.1.gz "$root"/usr/share/man/man3/*.3.gz; do
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "$(basename "$page"): $out"
done
echo "ok"

# The tools' --version, as the hub's, and the lamp's that the device
# template runs.
for program in xap-hub xap-send xap-listen xap-sensors xap-example-lamp; do
  for option in --version -V; do
    private "$root/usr/bin/$program" $option >"$work/version" ||
      fail "$program $option exit status $?"
    grep -qx "$program $version" "$work/version" || fail "$program $option: $(cat "$work/version")"
  done
done

echo "== no package from a source-install configure"
# The default prefix (/usr/local) is for source installs: cpack refuses,
# so no package holds files under /usr/local. It refuses before it installs
# anything, so the configured tree needs no build.
default=$work/default
cmake -S . -B "$default" -DXAP_BUILD_TESTS=OFF >/dev/null
if (cd "$default" && cpack --config CPackConfig.cmake >"$work/cpack.log" 2>&1); then
  fail "cpack made packages from a /usr/local configure"
fi
grep -q "CMAKE_INSTALL_PREFIX=/usr" "$work/cpack.log" || fail "cpack's refusal: $(cat "$work/cpack.log")"
if ls "$default"/*.deb >/dev/null 2>&1; then fail "packages left in $default"; fi
echo "ok"

echo "== service units"
bash "$src/dist/check-unit.sh" "$root"

bash "$src/dist/check-mqtt-package.sh" "$build/xap-mqtt_${version}-1_${arch}.deb"

echo "== the hub needs the C library alone"
needs=$(readelf -d "$root/usr/bin/xap-hub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needs" = libc.so.6 ] || fail "the hub needs: $(echo $needs)"
echo "ok: $needs"
echo "package test passed"
