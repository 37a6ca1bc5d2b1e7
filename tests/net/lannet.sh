#!/usr/bin/env bash
# A small test LAN made of network namespaces:
#
#   NAME-c (client)   10.251.0.1/24 --+
#   NAME-d (devices)  10.251.0.2/24 --+-- bridge br0 in NAME-sw
#   NAME-a (attacker) 10.251.0.3/24 --+
#
# Each namespace has loopback and one veth "eth0" whose peer is a port of
# the bridge, so a limited broadcast (255.255.255.255) from the client
# reaches the device and attacker namespaces. The client has an on-link
# default route (needed to send the limited broadcast) unless
# --no-default-route is given. IPv6 is off so captures stay quiet.
#
#   lannet.sh up NAME [--no-default-route]
#   lannet.sh down NAME
#
# Run it inside a private network and mount namespace (tests/net/lannet-run
# does that), so nothing reaches the host network and the names stay private.
set -euo pipefail
cmd=${1:-}
name=${2:-}
if [ -z "$cmd" ] || [ -z "$name" ]; then
  echo "usage: lannet.sh up|down NAME [--no-default-route]" >&2
  exit 2
fi
NET=10.251.0
roles=(c d a)
addr_c=1 addr_d=2 addr_a=3

down() {
  for r in sw "${roles[@]}"; do ip netns del "$name-$r" 2>/dev/null || true; done
}

up() {
  local default_route=1
  [ "${3:-}" = "--no-default-route" ] && default_route=0
  down
  ip netns add "$name-sw"
  ip -n "$name-sw" link set lo up
  ip -n "$name-sw" link add br0 type bridge
  ip netns exec "$name-sw" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip netns exec "$name-sw" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  for r in "${roles[@]}"; do
    local ns="$name-$r" var="addr_$r"
    ip netns add "$ns"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
    ip -n "$name-sw" link add "p$r" type veth peer name eth0 netns "$ns"
    ip -n "$name-sw" link set "p$r" master br0 up
    ip -n "$ns" addr add "$NET.${!var}/24" brd "$NET.255" dev eth0
    ip -n "$ns" link set eth0 up
  done
  ip -n "$name-sw" link set br0 up
  if [ "$default_route" = 1 ]; then
    ip -n "$name-c" route add default dev eth0
  fi
}

case "$cmd" in
  up) up "$@" ;;
  down) down ;;
  *) echo "lannet.sh: unknown command $cmd" >&2; exit 2 ;;
esac
