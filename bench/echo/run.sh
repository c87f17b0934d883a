#!/bin/bash
# Echo benchmark, as root: builds the namespace lab, then in its client
# namespace runs N concurrent echo workers (N = 1, 16, 255) with our ICMP
# client (echo_bench) against loopback targets, and the same echoes with
# fping and iputils ping, and prints CPU time and socket reads per echo.
#
# Usage: run.sh [path to echo_bench] [interval ms]
# Default driver: build/bench/echo/echo_bench below the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
driver=$(realpath "${1:-$root/build/bench/echo/echo_bench}")
interval=${2:-50}

if [ "$(id -u)" != 0 ]; then
    echo "run.sh: needs root (namespaces, raw sockets)" >&2
    exit 1
fi
for tool in fping ping strace python3; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build target echo_bench)" >&2; exit 1; }

lab=bench$$
trap 'bash "$root/tests/lab/lab.sh" down $lab' EXIT
bash "$root/tests/lab/lab.sh" up $lab >/dev/null
# The lab opens the unprivileged ICMP socket to all; closed again here, as on
# a default Debian, iputils ping uses a raw socket with its filter like ours.
ip netns exec kv-$lab-c sysctl -qw net.ipv4.ping_group_range="1 0"
bash "$root/tests/lab/lab.sh" exec $lab python3 "$here/measure.py" "$driver" "$interval"
