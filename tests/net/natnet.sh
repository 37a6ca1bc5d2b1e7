#!/usr/bin/env bash
# A small test internet with two home routers, made of network namespaces:
#
#   NAME-c  (client)     10.252.0.1/24  --+
#   NAME-s  (servers)    10.252.0.2/24  --+-- bridge br0 in NAME-sw
#   NAME-r1 (cone NAT)   10.252.0.11/24 --+     LAN 192.168.31.1/24 -- NAME-d1 192.168.31.2
#   NAME-r2 (symmetric)  10.252.0.12/24 --+     LAN 192.168.32.1/24 -- NAME-d2 192.168.32.2
#
# Each router forwards its LAN to the bridge side behind an nftables
# masquerade: r1 keeps a flow's mapping for every destination (the source
# port is kept when free: a cone NAT), r2 maps with "random", so every new
# destination gets a new random port (a symmetric NAT). A device reaches
# the internet through its router and cannot be reached from it unless it
# sent first. IPv6 is off so captures stay quiet.
#
#   natnet.sh up NAME [--delay MS [--jitter MS]]
#   natnet.sh down NAME
#
# With --delay the client's link runs through a vde_switch hub and a
# wirefilter that delays every frame MS each way (the client's neighbours
# are static, so no ARP waits on the delayed link). With --jitter J (below
# MS) each frame's delay is drawn uniformly from MS-J .. MS+J and frames
# leave in the order of their delays, not of their arrival: reordering.
#
# Run it inside a private network and mount namespace (tests/net/natnet-run
# does that), so nothing reaches the host network and the names stay private.
# Loss is added with nftables by the tests themselves.
set -euo pipefail
cmd=${1:-}
name=${2:-}
if [ -z "$cmd" ] || [ -z "$name" ]; then
  echo "usage: natnet.sh up|down NAME" >&2
  exit 2
fi
NET=10.252.0

vde="/tmp/$name-vde"

down() {
  for f in "$vde/wf.pid" "$vde/sw.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  rm -rf "$vde"
  for r in sw c s r1 r2 d1 d2; do ip netns del "$name-$r" 2>/dev/null || true; done
}

# The client's port moves to bridge b1, joined to br0 through the vde hub
# (tap ta) and wirefilter (tap tb).
delay_client() {
  local ms=$1 jitter=$2 sw="$name-sw" spec=$1 order=()
  if [ "$jitter" -gt 0 ]; then spec="$ms+${jitter}U"; order=(-N); fi
  ip -n "$sw" link add b1 type bridge
  ip -n "$sw" tuntap add ta mode tap
  ip -n "$sw" tuntap add tb mode tap
  ip -n "$sw" link set pc nomaster
  ip -n "$sw" link set pc master b1
  ip -n "$sw" link set tb master b1
  ip -n "$sw" link set ta master br0
  for d in b1 ta tb; do ip -n "$sw" link set "$d" up; done
  mkdir -p "$vde"
  ip netns exec "$sw" vde_switch --daemon --hub --tap ta --sock "$vde/sw" \
    --pidfile "$vde/sw.pid" </dev/null >"$vde/sw.log" 2>&1
  for _ in $(seq 50); do [ -e "$vde/sw/ctl" ] && break; sleep 0.1; done
  ip netns exec "$sw" wirefilter --daemon --pidfile "$vde/wf.pid" -v "$vde/sw:tap://tb" \
    -d "$spec" "${order[@]}" </dev/null >"$vde/wf.log" 2>&1
  for _ in $(seq 50); do
    [ -f "$vde/wf.pid" ] && [ "$(ls "$vde/sw" | wc -l)" -gt 1 ] && break
    sleep 0.1
  done
  local cmac
  cmac=$(ip netns exec "$name-c" cat /sys/class/net/wan0/address)
  for peer in s:2 r1:11 r2:12; do
    local ns="$name-${peer%%:*}" ip="$NET.${peer##*:}" mac
    mac=$(ip netns exec "$ns" cat /sys/class/net/wan0/address)
    ip -n "$name-c" neigh replace "$ip" lladdr "$mac" dev wan0 nud permanent
    ip -n "$ns" neigh replace "$NET.1" lladdr "$cmac" dev wan0 nud permanent
  done
}

new_ns() {
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip netns exec "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

# A namespace on the bridge: NS, its veth port name on the bridge, address.
on_bridge() {
  ip -n "$name-sw" link add "$2" type veth peer name wan0 netns "$1"
  ip -n "$name-sw" link set "$2" master br0 up
  ip -n "$1" addr add "$3/24" dev wan0
  ip -n "$1" link set wan0 up
}

# A router NS with its device namespace DEV on LAN PREFIX; NAT rule MODE.
router() {
  local ns=$1 dev=$2 prefix=$3 mode=$4
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns" link add lan0 type veth peer name eth0 netns "$dev"
  ip -n "$ns" addr add "$prefix.1/24" dev lan0
  ip -n "$ns" link set lan0 up
  ip -n "$dev" addr add "$prefix.2/24" dev eth0
  ip -n "$dev" link set eth0 up
  ip -n "$dev" route add default via "$prefix.1"
  ip netns exec "$ns" nft -f - <<NFT
table ip nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan0" ip saddr $prefix.0/24 $mode; }
}
table ip filter {
  chain lanfwd { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
  }
}
NFT
}

up() {
  local delay=0 jitter=0
  shift 2
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --delay) delay=${2:?--delay needs milliseconds} ;;
      --jitter) jitter=${2:?--jitter needs milliseconds} ;;
      *) echo "natnet.sh: unknown option $1" >&2; exit 2 ;;
    esac
    case "$2" in ''|*[!0-9]*) echo "natnet.sh: $1 $2 is not a number" >&2; exit 2 ;; esac
    shift 2
  done
  if [ "$jitter" -gt 0 ] && [ "$jitter" -ge "$delay" ]; then
    echo "natnet.sh: --jitter $jitter needs a --delay above it" >&2
    exit 2
  fi
  down
  new_ns "$name-sw"
  ip -n "$name-sw" link add br0 type bridge
  ip -n "$name-sw" link set br0 up
  for r in c s r1 r2 d1 d2; do new_ns "$name-$r"; done
  on_bridge "$name-c" pc "$NET.1"
  on_bridge "$name-s" ps "$NET.2"
  on_bridge "$name-r1" pr1 "$NET.11"
  on_bridge "$name-r2" pr2 "$NET.12"
  ip -n "$name-c" route add default dev wan0
  router "$name-r1" "$name-d1" 192.168.31 "masquerade"
  router "$name-r2" "$name-d2" 192.168.32 "masquerade random"
  if [ "$delay" -gt 0 ]; then delay_client "$delay" "$jitter"; fi
}

case "$cmd" in
  up) up "$@" ;;
  down) down ;;
  *) echo "natnet.sh: unknown command $cmd" >&2; exit 2 ;;
esac
