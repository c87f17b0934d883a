#!/bin/bash
# Network namespace lab for the ICMP tests: a client, two forwarding routers
# and a target, addressed from the documentation ranges only.
#
#   client 192.0.2.2 -- 192.0.2.1 router1 198.51.100.1 -- 198.51.100.2 router2 203.0.113.1 -- target
#   target 203.0.113.10 (named) and 203.0.113.11 (no name)
#   router2 refuses 203.0.113.64/26 with host-unreachable (firewall reject: reliable, not rate limited),
#   routes 203.0.113.128/26 to "unreachable" (kernel answers, rate limited per sender),
#   drops 203.0.113.192/26 silently (blackhole).
#
# IPv6 alongside, from 2001:db8::/32, without duplicate address detection or
# router advertisements, so every address is usable at once and fixed:
#
#   client 2001:db8:1::2 -- 2001:db8:1::1 router1 2001:db8:2::1 -- 2001:db8:2::2 router2 2001:db8:3::1 -- target
#   router1 also fe80::1 on the client's link (c0 in the client)
#   target 2001:db8:3::10 (named) and 2001:db8:3::11 (no name), and 2001:db8:7::10 behind
#   router2's second link (2001:db8:7::1), whose MTU is IPv6's least, 1280
#   router2 routes 2001:db8:4::/64 "unreachable" (no route, code 0), 2001:db8:5::/64 to a
#   blackhole, 2001:db8:6::/64 "prohibit" (code 1), and rejects 2001:db8:8::/64 with
#   address unreachable (code 3) and 2001:db8:9::/64 with port unreachable (code 4).
#
# Usage: lab.sh up ID | down ID | exec ID COMMAND... | status ID
# ID (letters and digits) keeps labs of different builds apart: namespaces
# kv-ID-c, kv-ID-r1, kv-ID-r2, kv-ID-t. Without root, "up" and "down" do
# nothing and "exec" runs the command here, so that lab tests skip.
set -eu

action=${1:-}
id=${2:-}
if [[ ! $id =~ ^[A-Za-z0-9]{1,10}$ ]]; then
    echo "usage: $0 up|down|status ID | exec ID COMMAND..." >&2
    exit 2
fi
client=kv-$id-c
router1=kv-$id-r1
router2=kv-$id-r2
target=kv-$id-t
all=("$client" "$router1" "$router2" "$target")

is_root() { [ "$(id -u)" = 0 ]; }
exists() { ip netns list 2>/dev/null | grep -qw "^$1"; }

down() {
    for ns in "${all[@]}"; do
        if exists "$ns"; then
            ip netns del "$ns" 2>/dev/null || true
        fi
        rm -rf "/etc/netns/$ns"
    done
}

in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

up() {
    for tool in ip nft sysctl; do
        command -v "$tool" >/dev/null || { echo "lab: $tool is missing" >&2; exit 1; }
    done
    down
    for ns in "${all[@]}"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        # Links made later take the defaults: no address waits for DAD, no
        # host solicits or accepts a router advertisement.
        for conf in all default; do
            in_ns "$ns" sysctl -qw net.ipv6.conf.$conf.disable_ipv6=0 net.ipv6.conf.$conf.accept_dad=0 \
                net.ipv6.conf.$conf.dad_transmits=0 net.ipv6.conf.$conf.accept_ra=0 \
                net.ipv6.conf.$conf.router_solicitations=0
        done
    done

    ip -n "$client" link add c0 type veth peer name r1a netns "$router1"
    ip -n "$router1" link add r1b type veth peer name r2a netns "$router2"
    ip -n "$router2" link add r2b type veth peer name t0 netns "$target"
    ip -n "$router2" link add r2c mtu 1280 type veth peer name t1 mtu 1280 netns "$target"

    ip -n "$client" addr add 192.0.2.2/24 dev c0
    ip -n "$router1" addr add 192.0.2.1/24 dev r1a
    ip -n "$router1" addr add 198.51.100.1/24 dev r1b
    ip -n "$router2" addr add 198.51.100.2/24 dev r2a
    ip -n "$router2" addr add 203.0.113.1/24 dev r2b
    ip -n "$target" addr add 203.0.113.10/24 dev t0
    ip -n "$target" addr add 203.0.113.11/24 dev t0
    ip -n "$client" link set c0 up
    ip -n "$router1" link set r1a up
    ip -n "$router1" link set r1b up
    ip -n "$router2" link set r2a up
    ip -n "$router2" link set r2b up
    ip -n "$target" link set t0 up
    ip -n "$router2" link set r2c up
    ip -n "$target" link set t1 up

    ip -n "$client" -6 addr add 2001:db8:1::2/64 dev c0 nodad
    ip -n "$router1" -6 addr add 2001:db8:1::1/64 dev r1a nodad
    ip -n "$router1" -6 addr add fe80::1/64 dev r1a nodad
    ip -n "$router1" -6 addr add 2001:db8:2::1/64 dev r1b nodad
    ip -n "$router2" -6 addr add 2001:db8:2::2/64 dev r2a nodad
    ip -n "$router2" -6 addr add 2001:db8:3::1/64 dev r2b nodad
    ip -n "$router2" -6 addr add 2001:db8:7::1/64 dev r2c nodad
    ip -n "$target" -6 addr add 2001:db8:3::10/64 dev t0 nodad
    ip -n "$target" -6 addr add 2001:db8:3::11/64 dev t0 nodad
    ip -n "$target" -6 addr add 2001:db8:7::10/64 dev t1 nodad
    ip -n "$client" -6 route add default via 2001:db8:1::1
    ip -n "$router1" -6 route add default via 2001:db8:2::2
    ip -n "$router2" -6 route add 2001:db8:1::/64 via 2001:db8:2::1
    ip -n "$router2" -6 route add unreachable 2001:db8:4::/64
    ip -n "$router2" -6 route add blackhole 2001:db8:5::/64
    ip -n "$router2" -6 route add prohibit 2001:db8:6::/64
    # Routed on to the target, so that the firewall sees them and refuses them.
    ip -n "$router2" -6 route add 2001:db8:8::/64 via 2001:db8:3::10
    ip -n "$router2" -6 route add 2001:db8:9::/64 via 2001:db8:3::10
    ip -n "$target" -6 route add default via 2001:db8:3::1

    ip -n "$client" route add default via 192.0.2.1
    ip -n "$router1" route add default via 198.51.100.2
    ip -n "$router2" route add 192.0.2.0/24 via 198.51.100.1
    ip -n "$router2" route add unreachable 203.0.113.128/26
    ip -n "$router2" route add blackhole 203.0.113.192/26
    ip -n "$target" route add default via 203.0.113.1

    for ns in "$router1" "$router2"; do
        # Routers answer every probe: no ICMP rate limit in the lab.
        in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 \
            net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0
    done
    # The unprivileged ICMP socket is allowed to every group in the client
    # namespace (the setting is per namespace).
    in_ns "$client" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

    ip netns exec "$router2" nft -f - <<'NFT'
table ip kvlab {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ip daddr 203.0.113.64/26 reject with icmp type host-unreachable
    }
}
table ip6 kvlab6 {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ip6 daddr 2001:db8:8::/64 reject with icmpv6 type addr-unreachable
        ip6 daddr 2001:db8:9::/64 reject with icmpv6 type port-unreachable
    }
}
NFT

    # Name lookups inside the client namespace: "ip netns exec" mounts each
    # file of /etc/netns/NAME over the one of /etc; files only, no network.
    mkdir -p "/etc/netns/$client"
    cat >"/etc/netns/$client/hosts" <<'HOSTS'
127.0.0.1	localhost
192.0.2.2	client.kelvaro.test client
192.0.2.1	router1.kelvaro.test router1
198.51.100.2	router2.kelvaro.test router2
203.0.113.10	target.kelvaro.test target
203.0.113.70	rejected.kelvaro.test
203.0.113.140	unreachable.kelvaro.test
203.0.113.200	silent.kelvaro.test
2001:db8:1::1	router1-6.kelvaro.test
2001:db8:2::2	router2-6.kelvaro.test
2001:db8:3::10	target6.kelvaro.test
203.0.113.10	dual.kelvaro.test
2001:db8:3::10	dual.kelvaro.test
HOSTS
    cat >"/etc/netns/$client/nsswitch.conf" <<'NSS'
passwd:         files
group:          files
shadow:         files
hosts:          files
networks:       files
protocols:      files
services:       files
NSS
    # Should a lookup ever reach past the files, it asks a name server that is not there.
    echo "nameserver 127.0.0.1" >"/etc/netns/$client/resolv.conf"
    echo "lab $id is up"
}

case $action in
up)
    if ! is_root; then
        echo "lab: not root, no lab; the lab tests will skip"
        exit 0
    fi
    up
    ;;
down)
    if is_root; then
        down
    fi
    ;;
status)
    for ns in "${all[@]}"; do
        if exists "$ns"; then echo "$ns up"; else echo "$ns absent"; fi
    done
    ;;
exec)
    shift 2
    if is_root && exists "$client"; then
        exec ip netns exec "$client" env KV_LAB="$id" "$@"
    fi
    exec "$@"
    ;;
*)
    echo "usage: $0 up|down|status ID | exec ID COMMAND..." >&2
    exit 2
    ;;
esac
