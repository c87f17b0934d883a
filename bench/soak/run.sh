#!/bin/bash
# Soak run, as root: many monitors (255 by default) at a 1-second interval
# for a long time (10 minutes by default) against lab targets that come and
# go. Builds its own namespace lab, gives the monitors host names spread over
# answering, unreachable and silent addresses, cycles the target through
# answering, ignoring echoes and a link that is down, and reports the
# driver's figures: CPU, memory after the warm-up and at the end, the main
# thread's stalls and the lines lost.
#
# Usage: run.sh [--seconds S] [--monitors N] [--phase S] [--interval S]
#               [--timeout MS] [--buffer LINES] [--driver PATH] [--screenshot FILE]
# Default driver: build/bench/soak/soak_driver below the repository. With
# DISPLAY set the windows go to that display (Xvfb), otherwise offscreen.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=600
monitors=255
phase=20
interval=1
timeout=500
buffer=1600
driver=$root/build/bench/soak/soak_driver
screenshot=
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --monitors) monitors=$2; shift 2 ;;
    --phase) phase=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --buffer) buffer=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
driver=$(realpath "$driver")
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root (namespaces, raw sockets)" >&2; exit 1; }
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build target soak_driver)" >&2; exit 1; }

lab=soak$$
client=kv-$lab-c
target=kv-$lab-t
work=$(mktemp -d)
toggler=
cleanup() {
    [ -n "$toggler" ] && kill "$toggler" 2>/dev/null || true
    bash "$root/tests/lab/lab.sh" down $lab
    rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tests/lab/lab.sh" up $lab >/dev/null

# Fifty more answering addresses on the target.
answering=(203.0.113.10 203.0.113.11)
for n in $(seq 12 61); do
    ip -n "$target" addr add 203.0.113.$n/24 dev t0
    answering+=(203.0.113.$n)
done
answering+=(192.0.2.1 198.51.100.2 127.0.0.1)

# One host name per monitor (captions must differ); one in sixteen is
# refused by the second router, one in sixteen is dropped silently.
for i in $(seq 1 "$monitors"); do
    name=$(printf 'm%03d.soak.test' "$i")
    if [ $((i % 16)) = 0 ]; then
        address=203.0.113.70
    elif [ $((i % 16)) = 8 ]; then
        address=203.0.113.200
    else
        address=${answering[$((i % ${#answering[@]}))]}
    fi
    printf '%s\t%s\n' "$address" "$name" >>"/etc/netns/$client/hosts"
    echo "$name" >>"$work/addresses"
done

# Every echo request that leaves the client, counted by the kernel.
ip netns exec "$client" nft -f - <<'NFT'
table ip kvsoak {
    counter echoes { }
    chain out {
        type filter hook output priority 0; policy accept;
        icmp type echo-request counter name echoes
    }
}
NFT

# The target comes and goes: answering, ignoring echoes, link down.
(
    while true; do
        sleep "$phase"
        ip netns exec "$target" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
        sleep "$phase"
        ip netns exec "$target" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
        ip -n "$target" link set t0 down
        sleep "$phase"
        ip -n "$target" link set t0 up
        ip -n "$target" route replace default via 203.0.113.1
    done
) &
toggler=$!

platform=offscreen
[ -n "${DISPLAY:-}" ] && platform=xcb
args=(--addresses "$work/addresses" --seconds "$seconds" --interval "$interval" --timeout "$timeout"
      --buffer "$buffer" --echo-counter "nft list counter ip kvsoak echoes")
[ -n "$screenshot" ] && args+=(--screenshot "$screenshot")
bash "$root/tests/lab/lab.sh" exec $lab env QT_QPA_PLATFORM=$platform "$driver" "${args[@]}"
