# Sourced by the scripts that run programs in a private two-host network,
# from inside `unshare -rn --fork` (a network namespace of their own).
#
# private_network SECONDS makes host A (lo, and va 10.9.0.1/24) and a
# remote host: the other veth end, vb 10.9.0.2/24, in a nested namespace
# kept open by a sleeping process whose pid it leaves in $remote (it ends
# by itself after SECONDS; callers kill it when they are done). Nothing
# sent in this network leaves the machine.
private_network() {
  ip link set lo up
  unshare -n sleep "${1:-900}" &
  remote=$!
  sleep 0.2
  ip link add va type veth peer name vb
  ip link set vb netns "$remote"
  ip addr add 10.9.0.1/24 broadcast 10.9.0.255 dev va
  ip link set va up
  nsenter -t "$remote" -n ip link set lo up
  nsenter -t "$remote" -n ip addr add 10.9.0.2/24 broadcast 10.9.0.255 dev vb
  nsenter -t "$remote" -n ip link set vb up
}
