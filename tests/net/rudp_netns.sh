#!/usr/bin/env bash
# Builds and removes the network namespaces of the reliable-UDP and network
# check tests. Every name carries the caller's tag, so runs never collide;
# nothing touches the host's own interfaces.
#
#   rudp_netns.sh nat-up TAG MODE      MODE: none | masquerade | random
#     TAG-cloud  10.77.0.1/24 and 10.77.0.2/24 (the simulator's two addresses)
#     TAG-rtr    10.77.0.254/24 towards the cloud, 10.78.0.1/24 towards the device;
#                forwards; masquerade (or masquerade fully-random) out of the
#                cloud side, or plain routing with MODE none
#     TAG-dev    10.78.0.2/24, default route through TAG-rtr
#   rudp_netns.sh link-up TAG DELAY_MS LOSS_PERCENT
#     TAG-h1 10.79.0.1/24 and TAG-h2 10.79.0.2/24, joined in TAG-sw by two
#     bridges with a vde_switch hub and wirefilter between them (DELAY_MS each
#     way, both directions); LOSS_PERCENT of the UDP and TCP packets entering each host
#     dropped by nftables (numgen random)
#   rudp_netns.sh down TAG
set -euo pipefail

cmd=${1:?command}
tag=${2:?tag}

nsx() { ip netns exec "$1" "${@:2}"; }

case "$cmd" in
nat-up)
  mode=${3:?mode}
  for n in cloud rtr dev; do ip netns add "$tag-$n"; done
  for n in cloud rtr dev; do nsx "$tag-$n" ip link set lo up; done
  ip link add "${tag}c0" netns "$tag-cloud" type veth peer name "${tag}r0" netns "$tag-rtr"
  ip link add "${tag}r1" netns "$tag-rtr" type veth peer name "${tag}d0" netns "$tag-dev"
  nsx "$tag-cloud" ip addr add 10.77.0.1/24 dev "${tag}c0"
  nsx "$tag-cloud" ip addr add 10.77.0.2/24 dev "${tag}c0"
  nsx "$tag-cloud" ip link set "${tag}c0" up
  nsx "$tag-rtr" ip addr add 10.77.0.254/24 dev "${tag}r0"
  nsx "$tag-rtr" ip addr add 10.78.0.1/24 dev "${tag}r1"
  nsx "$tag-rtr" ip link set "${tag}r0" up
  nsx "$tag-rtr" ip link set "${tag}r1" up
  nsx "$tag-rtr" sysctl -qw net.ipv4.ip_forward=1
  nsx "$tag-dev" ip addr add 10.78.0.2/24 dev "${tag}d0"
  nsx "$tag-dev" ip link set "${tag}d0" up
  nsx "$tag-dev" ip route add default via 10.78.0.1
  case "$mode" in
  none) nsx "$tag-cloud" ip route add 10.78.0.0/24 via 10.77.0.254 ;;
  masquerade | random)
    extra=""
    [ "$mode" = random ] && extra="fully-random"
    nsx "$tag-rtr" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "${tag}r0" masquerade $extra
  }
}
EOF
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  ;;
link-up)
  delay=${3:?delay}
  loss=${4:?loss}
  for n in h1 h2 sw; do ip netns add "$tag-$n"; done
  for n in h1 h2 sw; do nsx "$tag-$n" ip link set lo up; done
  ip link add "${tag}e1" netns "$tag-h1" type veth peer name "${tag}s1" netns "$tag-sw"
  ip link add "${tag}e2" netns "$tag-h2" type veth peer name "${tag}s2" netns "$tag-sw"
  nsx "$tag-h1" ip addr add 10.79.0.1/24 dev "${tag}e1"
  nsx "$tag-h2" ip addr add 10.79.0.2/24 dev "${tag}e2"
  nsx "$tag-sw" ip link add "${tag}b1" type bridge
  nsx "$tag-sw" ip link add "${tag}b2" type bridge
  nsx "$tag-sw" ip tuntap add "${tag}ta" mode tap
  nsx "$tag-sw" ip tuntap add "${tag}tb" mode tap
  nsx "$tag-sw" ip link set "${tag}s1" master "${tag}b1"
  nsx "$tag-sw" ip link set "${tag}tb" master "${tag}b1"
  nsx "$tag-sw" ip link set "${tag}s2" master "${tag}b2"
  nsx "$tag-sw" ip link set "${tag}ta" master "${tag}b2"
  for d in b1 b2 s1 s2 ta tb; do nsx "$tag-sw" ip link set "${tag}$d" up; done
  nsx "$tag-h1" ip link set "${tag}e1" up
  nsx "$tag-h2" ip link set "${tag}e2" up
  # Static neighbours: no ARP through the delayed hub.
  mac1=$(nsx "$tag-h1" cat "/sys/class/net/${tag}e1/address")
  mac2=$(nsx "$tag-h2" cat "/sys/class/net/${tag}e2/address")
  nsx "$tag-h1" ip neigh add 10.79.0.2 lladdr "$mac2" dev "${tag}e1" nud permanent
  nsx "$tag-h2" ip neigh add 10.79.0.1 lladdr "$mac1" dev "${tag}e2" nud permanent
  dir=$(mktemp -d "/tmp/$tag-vde.XXXXXX")
  echo "$dir" >"/tmp/$tag-vde.dir"
  nsx "$tag-sw" vde_switch --daemon --hub --tap "${tag}ta" --sock "$dir/sw" \
    --pidfile "$dir/sw.pid" </dev/null >"$dir/sw.log" 2>&1
  for _ in $(seq 50); do [ -e "$dir/sw/ctl" ] && break; sleep 0.1; done
  nsx "$tag-sw" setsid -f sh -c "echo \$\$ >'$dir/wf.pid'; sleep infinity | exec wirefilter -v '$dir/sw:tap://${tag}tb' -d $delay" \
    </dev/null >"$dir/wf.log" 2>&1
  if [ "$loss" != 0 ]; then
    for h in h1 h2; do
      nsx "$tag-$h" nft -f - <<EOF
table ip loss {
  chain cin {
    type filter hook input priority 0;
    meta l4proto { udp, tcp } numgen random mod 1000 < $((loss * 10)) drop
  }
}
EOF
    done
  fi
  # wirefilter is up once it has its switch connection.
  for _ in $(seq 50); do
    [ -f "$dir/wf.pid" ] && [ "$(ls "$dir/sw" | wc -l)" -gt 1 ] && break
    sleep 0.1
  done
  ;;
down)
  if [ -f "/tmp/$tag-vde.dir" ]; then
    dir=$(cat "/tmp/$tag-vde.dir")
    # wirefilter runs in a session of its own: end that session's processes.
    if [ -f "$dir/wf.pid" ]; then
      sid=$(cat "$dir/wf.pid")
      pkill -s "$sid" 2>/dev/null || true
    fi
    [ -f "$dir/sw.pid" ] && kill "$(cat "$dir/sw.pid")" 2>/dev/null || true
    rm -rf "$dir" "/tmp/$tag-vde.dir"
  fi
  for n in cloud rtr dev h1 h2 sw; do
    ip netns del "$tag-$n" 2>/dev/null || true
  done
  ;;
*)
  echo "usage: $0 nat-up|link-up|down TAG ..." >&2
  exit 2
  ;;
esac
