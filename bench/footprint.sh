#!/usr/bin/env bash
# The hub's footprint: stripped binary size, resident memory right after
# start-up, after 999 announced ports (the registry's limit; each held by
# a socket, as the hub registers only held ports), and after DATAGRAMS
# more datagrams (default 1,000,000) relayed to them, all in a private network
# made here (nothing leaves it).
#   bench/footprint.sh [DATAGRAMS]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000000}
cmake -S . -B build-bench -DXAP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target xap-hub >/dev/null
bin=$PWD/build-bench/bin
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$bin/xap-hub"
echo "stripped binary: $(stat -c %s "$stripped") bytes"
export XAP_SOURCE_DIR=$PWD
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 900
  "$1/xap-hub" -i va >/dev/null 2>&1 &
  hub=$!
  trap "kill $hub $remote 2>/dev/null || true" EXIT
  sleep 0.5
  rss() { awk "/^VmRSS/ {print \$2 \" KiB\"}" /proc/$hub/status; }
  echo "resident after start-up: $(rss) (goal: under 2,048 KiB)"
  echo "needs: $(readelf -d "$1/xap-hub" | sed -n "s/.*(NEEDED).*\[\(.*\)\]/\1/p" | tr "\n" " ")"
  HUB=$hub python3 - "$2" "$remote" <<PY &
import os, socket, sys, time
count, remote = int(sys.argv[1]), sys.argv[2]
local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
local.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
held = []
for i in range(999):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.0.1", 30000 + i))
    held.append(s)
for i in range(999):
    hb = ("xap-hbeat\n{\nv=12\nhop=1\nuid=FF.%08X:0000\nclass=xap-hbeat.alive\n"
          "source=bench.fp.p%d\ninterval=60\nport=%d\n}\n" % (i, i, 30000 + i)).encode()
    local.sendto(hb, ("10.9.0.255", 3639))
    if i % 50 == 49: time.sleep(0.005)
time.sleep(0.5)
print("resident after 999 ports: " + open("/proc/%d/status" % int(os.environ.get("HUB", "0"))).read().split("VmRSS:")[1].split("\n")[0].strip() if os.environ.get("HUB") else "", flush=True)
time.sleep(900)  # holds the ports until killed
PY
  holder=$!
  trap "kill $hub $remote $holder 2>/dev/null || true" EXIT
  sleep 2
  nsenter -t "$remote" -n python3 - "$2" <<PY
import socket, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
msg = b"xap-header\\n{\\nv=12\\nhop=1\\nuid=FF.00000100:0000\\nclass=xapbsc.event\\nsource=bench.fp.remote\\n}\\nxapbsc.event\\n{\\nstate=on\\n}\\n"
deadline = time.monotonic() + 600
sent = 0
for i in range(count):
    s.sendto(msg, ("10.9.0.255", 3639))
    sent += 1
    if i % 200 == 199:
        time.sleep(0.002)
    if time.monotonic() > deadline: break
print("sent %d datagrams" % sent, flush=True)
PY
  sleep 1
  echo "resident after the datagrams: $(rss)"
  kill -0 $hub && echo "hub still running"
' footprint "$bin" "$count"
