#!/bin/bash
# Soak run, as root: many monitors (255 by default) at a 1-second interval
# for a long time (10 minutes by default) against lab targets that come and
# go. Builds its own namespace lab, gives the monitors host names spread over
# answering, unreachable and silent addresses, cycles the target through
# answering, ignoring echoes and a link that is down, and reports the
# driver's figures: CPU, memory after the warm-up and at the end, the main
# thread's stalls and the lines lost.
#
# With --nobody RANGE there is no lab: the driver runs as the user nobody,
# without any capability, in a network namespace of its own whose
# net.ipv4.ping_group_range is RANGE, and monitors loopback addresses
# (at most 254). "1 0", a new namespace's default, gives no ICMP right at
# all: every echo fails with the advice on how to give it. "0 2147483647"
# lets nobody have the unprivileged socket: the same monitors answered.
# Always offscreen: nobody may not use the display.
#
# Usage: run.sh [--seconds S] [--monitors N] [--phase S] [--interval S]
#               [--timeout MS] [--buffer LINES] [--sample S] [--nobody RANGE]
#               [--driver PATH] [--screenshot FILE]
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
sample=60
nobody=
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
    --sample) sample=$2; shift 2 ;;
    --nobody) nobody=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
driver=$(realpath "$driver")
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root (namespaces, raw sockets)" >&2; exit 1; }
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build target soak_driver)" >&2; exit 1; }
platform=offscreen
[ -n "${DISPLAY:-}" ] && platform=xcb
args=(--seconds "$seconds" --interval "$interval" --timeout "$timeout" --buffer "$buffer" --sample "$sample")
[ -n "$screenshot" ] && args+=(--screenshot "$screenshot")

if [ -n "$nobody" ]; then
    [ "$monitors" -ge 1 ] && [ "$monitors" -le 254 ] || { echo "run.sh: 1 to 254 monitors as nobody" >&2; exit 2; }
    # nobody's own folder: the address file, the settings and Qt's runtime folder.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for i in $(seq 1 "$monitors"); do
        echo "127.0.0.$i" >>"$work/addresses"
    done
    mkdir -m 700 "$work/runtime"
    chown -R 65534:65534 "$work"
    RANGE=$nobody unshare --net sh -c '
        ip link set lo up
        sysctl -qw net.ipv4.ping_group_range="$RANGE"
        exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$@"' nobody \
        env HOME="$work" TMPDIR="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
        "$driver" --addresses "$work/addresses" "${args[@]}"
    exit
fi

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

args+=(--addresses "$work/addresses" --echo-counter "nft list counter ip kvsoak echoes")
bash "$root/tests/lab/lab.sh" exec $lab env QT_QPA_PLATFORM=$platform "$driver" "${args[@]}"
