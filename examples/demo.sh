#!/usr/bin/env bash
# Shows the hub at work without a LAN. It builds the project, then makes a
# private two-host network (a network namespace of its own with a veth
# pair; a nested namespace stands for the remote host, so nothing leaves
# this machine), starts the hub on host A at log level 6 with two local
# listeners that heartbeat, sends a few messages from the remote host, and
# prints the hub's log and what each listener received.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  cd "$(dirname "$0")/.."
  # What building and running the demo needs, and no more (no test
  # framework, no second compiler).
  needed=(cmake g++ make nlohmann-json3-dev iproute2 util-linux)
  echo "the demo needs the Debian packages: ${needed[*]} (missing ones are installed)"
  XAP_DEPS_PROGRESS=1 bash tests/deps.sh "${needed[@]}"
  # A build of its own, without the tests (and their framework).
  cmake -S . -B build-demo -DXAP_WERROR=ON -DXAP_BUILD_TESTS=OFF >/dev/null
  cmake --build build-demo -j"$(nproc)" --target xap-hub xap-send xap-listen >/dev/null
  echo "built; starting the private network"
  export XAP_SOURCE_DIR=$PWD
  exec timeout 60 unshare -rn --fork bash "$0" --inside "$PWD/build-demo/bin"
fi

bin=$2
. "$XAP_SOURCE_DIR/tests/private-net.sh"
work=$(mktemp -d)
pids=()
stop_at_exit

# Host A: loopback and va 10.9.0.1/24. The remote host: vb 10.9.0.2/24 in
# a namespace kept open by a sleeping process.
private_network 60
pids+=("$remote")
on_remote() { nsenter -t "$remote" -n "$@"; }

"$bin/xap-hub" -i va -d 6 >"$work/hub.log" 2>&1 &
pids+=($!)
wait_for "$work/hub.log" "Source "

"$bin/xap-listen" -i va -u FF00D100 -a demo.listen.all >"$work/all.txt" 2>&1 &
pids+=($!)
"$bin/xap-listen" -i va -u FF00D200 -a demo.listen.bsc -c 'xapbsc.*' \
  >"$work/bsc.txt" 2>&1 &
pids+=($!)
wait_for "$work/hub.log" "Connected port 3640"
wait_for "$work/hub.log" "Connected port 3641"

send() { on_remote "$bin/xap-send" -i vb -u FF00C100 -s demo.remote.sender "$@"; }
send -c xapbsc.event -b xapbsc.event state=on level=40%
send -c weather.report -t 'demo.listen.*' -b weather.report temperature=21.5
send -c xapbsc.cmd -t 'demo.lamp.hall' -b output.state.1 state=off
wait_for "$work/all.txt" "state=off"
wait_for "$work/bsc.txt" "state=off"
sleep 0.3

# The listeners end with a stop heartbeat, which the hub reports.
kill -TERM "${pids[2]}" "${pids[3]}"
wait "${pids[2]}" "${pids[3]}" || true
wait_for "$work/hub.log" "due xap-hbeat.stop"

show() {
  printf '\n===== %s =====\n' "$1"
  cat "$2"
}
show "hub log (xap-hub -i va -d 6)" "$work/hub.log"
show "listener demo.listen.all: every message" "$work/all.txt"
show "listener demo.listen.bsc: class xapbsc.*" "$work/bsc.txt"
echo
echo "demo done: the network and its processes are gone."
