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
        in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done

    ip -n "$client" link add c0 type veth peer name r1a netns "$router1"
    ip -n "$router1" link add r1b type veth peer name r2a netns "$router2"
    ip -n "$router2" link add r2b type veth peer name t0 netns "$target"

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

    ip -n "$client" route add default via 192.0.2.1
    ip -n "$router1" route add default via 198.51.100.2
    ip -n "$router2" route add 192.0.2.0/24 via 198.51.100.1
    ip -n "$router2" route add unreachable 203.0.113.128/26
    ip -n "$router2" route add blackhole 203.0.113.192/26
    ip -n "$target" route add default via 203.0.113.1

    for ns in "$router1" "$router2"; do
        # Routers answer every probe: no ICMP rate limit in the lab.
        in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0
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
