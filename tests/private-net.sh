# Sourced by the scripts that run programs in a private two-host network,
# from inside `unshare -rn --fork` (a network namespace of their own).
#
# in_private_network SECONDS SCRIPT [ARGS...], called with "$0" "$@" at a
# script's start: outside, runs SCRIPT again with ARGS in a network
# namespace of its own (unshare -rn --fork), ended after SECONDS, and
# never returns: exit status 77 (skipped) where the kernel refuses the
# namespaces, 1 under CI. Inside, returns once it has checked that the
# namespace holds loopback alone.
# scratch NAME: a scratch folder $work (NAME in its name), an empty array
# pids and stop_at_exit. fail TEXT: TEXT and each $work/*.log on standard
# error, then status 1.
#
# stop_at_exit: at the script's exit, every pid in the array pids is
# stopped (by its pid) and waited for, and the folder $work removed.
# wait_for FILE TEXT: waits, at most 10 s, until FILE holds TEXT; status 1
# with a line on standard error when it never does.
#
# private_network SECONDS [NAME] makes host A (lo, and NAME, default va,
# 10.9.0.1/24) and a remote host: the other veth end, vb 10.9.0.2/24, in a
# nested namespace kept open by a sleeping process whose pid it leaves in
# $remote (it ends by itself after SECONDS; callers kill it when they are
# done). NAME may be a real interface's name, eth0 say, for a program's
# default: it names only the veth end inside this namespace. Nothing sent
# in this network leaves the machine. own_network PID: waits until the
# process PID (an "unshare -n" just started) has a network namespace of
# its own, at most 5 s; status 1 when it never does.
own_network() {
  local i own
  own=$(readlink /proc/self/ns/net)
  for i in $(seq 250); do
    [ "$(readlink "/proc/$1/ns/net" 2>/dev/null)" != "$own" ] && return 0
    sleep 0.02
  done
  return 1
}

private_network() {
  local name=${2:-va}
  # Never on the machine's own network: a new network namespace holds
  # loopback alone, so a caller that is not inside one of its own (a
  # quoting slip in its unshare command, say) stops here.
  if [ "$(ip -o link show | wc -l)" -ne 1 ]; then
    echo "private_network: not in a new network namespace of its own" >&2
    return 1
  fi
  ip link set lo up
  unshare -n sleep "${1:-900}" &
  remote=$!
  own_network "$remote"
  ip link add "$name" type veth peer name vb
  ip link set vb netns "$remote"
  ip addr add 10.9.0.1/24 broadcast 10.9.0.255 dev "$name"
  ip link set "$name" up
  nsenter -t "$remote" -n ip link set lo up
  nsenter -t "$remote" -n ip addr add 10.9.0.2/24 broadcast 10.9.0.255 dev vb
  nsenter -t "$remote" -n ip link set vb up
}

in_private_network() {
  local seconds=$1
  shift
  if [ "${XAP_PRIVATE_NETWORK:-0}" != 1 ]; then
    if ! unshare -rn true 2>/dev/null; then
      echo "private network not available: unshare -rn fails"
      [ "${CI:-}" = true ] && exit 1
      exit 77
    fi
    exec timeout "$seconds" unshare -rn --fork env XAP_PRIVATE_NETWORK=1 bash "$@"
  fi
  # Never on the machine's own network: a new namespace holds loopback alone.
  if [ "$(ip -o link show | wc -l)" -ne 1 ]; then
    echo "not in a new network namespace of its own" >&2
    exit 1
  fi
}

scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  stop_at_exit
}

fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2
  exit 1
}

stop_at_exit() {
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        wait 2>/dev/null || true
        rm -rf "$work"' EXIT
}

wait_for() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}
