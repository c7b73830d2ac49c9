#!/usr/bin/env bash
# Where the hub's time goes per relayed datagram: the hub (RelWithDebInfo
# build in build-profile) under callgrind, and once more under strace -c,
# each relaying DATAGRAMS remote datagrams (default 20,000) to CLIENTS
# registered ports (default 10), in a private network made here (nothing
# leaves it). Prints callgrind's functions and the system calls per datagram.
#   bench/relay/profile.sh [CLIENTS] [DATAGRAMS]
set -euo pipefail
cd "$(dirname "$0")/../.."
clients=${1:-10}
count=${2:-20000}
cmake -S . -B build-profile -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build build-profile -j"$(nproc)" --target xap-hub >/dev/null
out=$PWD/build-profile/profile
mkdir -p "$out"
export XAP_SOURCE_DIR=$PWD
unshare -rn --fork bash -c '
  set -euo pipefail
  bin=$1 out=$2 clients=$3 count=$4
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 3600
  trap "kill $remote 2>/dev/null || true" EXIT
  sleep 0.5
  load() {
    python3 - "$clients" <<PY
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for i in range(int(sys.argv[1])):
    s.sendto(("xap-hbeat\n{\nv=12\nhop=1\nuid=FF.%08X:0000\nclass=xap-hbeat.alive\n"
              "source=bench.prof.r%d\ninterval=60\nport=%d\n}\n" % (i, i, 3640 + i)).encode(),
             ("10.9.0.255", 3639))
    time.sleep(0.002)
PY
    sleep 0.5
    nsenter -t "$remote" -n python3 - "$count" <<PY
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
msg = (b"xap-header\n{\nv=12\nhop=1\nuid=FF.00000100:0000\nclass=xapbsc.event\n"
       b"source=bench.prof.remote\n}\nxapbsc.event\n{\ntext=" + b"x" * 120 + b"\n}\n")
for i in range(int(sys.argv[1])):
    s.sendto(msg, ("10.9.0.255", 3639))
    if i % 20 == 19: time.sleep(0.002)
PY
    sleep 1
  }
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    "$bin/xap-hub" -i va >"$out/callgrind.log" 2>&1 &
  hub=$!
  sleep 3
  load
  kill -TERM $hub; wait $hub || true
  strace -f -c -o "$out/strace.txt" "$bin/xap-hub" -i va >/dev/null 2>&1 &
  tracer=$!
  sleep 1
  hub=$(ps -o pid= --ppid $tracer | tr -d " ")
  load
  kill -TERM $hub; wait $tracer || true
' profile "$PWD/build-profile/bin" "$out" "$clients" "$count"
echo "callgrind: $out/callgrind.out"
callgrind_annotate "$out/callgrind.out" 2>/dev/null | head -40
echo "system calls (strace -c, $count datagrams to $clients clients):"
cat "$out/strace.txt"
