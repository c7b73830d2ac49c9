#!/usr/bin/env bash
# The README's device application ("Writing a device application") as
# written: compiled without a warning against the built library, run on
# the interface given with -i in a private network, its output to a file.
# Each line is there while it runs (line-buffered); a command reaches the
# light, and a refused one (Level=150) is logged at wrn, as the README
# says, at the default level.
#   readme_device_test.sh README SOURCE-DIR BUILD-DIR LIBRARY BINDIR CC
# Exit status 77 (skipped) where the kernel refuses the namespaces.
set -euo pipefail
. "$(dirname "$0")/../private-net.sh"
in_private_network 60 "$0" "$@"
readme=$(realpath "$1") src=$(realpath "$2") build=$(realpath "$3")
library=$(realpath "$4") bin=$(realpath "$5") cc=$6
scratch xap-readme-device

# The first C block; awk reads to the end, since sed would end with
# SIGPIPE (a failure under pipefail) if it left early.
sed -n '/^## Writing a device application/,$p' "$readme" |
  awk '/^```c$/ && !done { inside = 1; next } inside && /^```$/ { inside = 0; done = 1 } inside' >"$work/lamp.c"
[ -s "$work/lamp.c" ] || fail "the README's Writing a device application has no C example"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$src/include" -I"$build/include" \
  "$work/lamp.c" "$library" -o "$work/lamp" 2>"$work/cc.log" ||
  fail "the README's device does not build without warnings"

# Its interface by -i, as a user names theirs; no hub: it holds port 3639.
private_network 50 lan0
pids+=("$remote")
cd "$work"
"$work/lamp" -i lan0 >"$work/lamp.log" 2>&1 &
pids+=($!)
lamp=$!
wait_for "$work/lamp.log" "acme.lamp.desk ready" || fail "no ready line while it runs"
grep -q '^\[' "$work/lamp.log" && fail "log lines below wrn at the default level"

send() { "$bin/xap-send" -i lan0 -c xapbsc.cmd -t acme.lamp.desk:light -b output.state.1 id=01 "$@"; }
# The endpoints take commands once the loop has announced them, just
# after the ready line: the command goes again until the light has it.
for _ in $(seq 20); do
  send state=on level=40 >>"$work/send.log" 2>&1 || fail "xap-send"
  sleep 0.2
  grep -q "light: on at 40" "$work/lamp.log" && break
done
wait_for "$work/lamp.log" "light: on at 40" || fail "the command did not reach the light"
send level=150 >>"$work/send.log" 2>&1 || fail "xap-send"
wait_for "$work/lamp.log" "the level '150' is above the endpoint's range for light" ||
  fail "the refused command is not logged"
grep -q "^\[wrn\].*Refused a BSC command .*'150'" "$work/lamp.log" || fail "the refusal is not at wrn"

kill -TERM "$lamp"
status=0
wait "$lamp" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "ok: the README's device builds and runs as written"
