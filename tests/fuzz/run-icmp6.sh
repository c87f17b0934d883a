#!/bin/bash
# Builds the ICMPv6 reply decoder's fuzz target with clang's libFuzzer and runs
# it for a bounded time. Usage: run-icmp6.sh [seconds] [build folder]
# Exits non-zero when the fuzzer finds a crash or a broken invariant.
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${2:-$root/build-fuzz-icmp6}
mkdir -p "$build/corpus"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "$here/fuzz_icmp6_reply.cpp" "$root/platform/Icmp6Packet.cpp" "$root/platform/IcmpPacket.cpp" -o "$build/fuzz_icmp6_reply"

# One seed per mode, so that the mutated genuine answers are tried from the start.
for mode in 0 1 2 3; do
    printf "\\x0$mode\\x04\\x00\\x01" >"$build/corpus/seed-$mode"
done

cd "$build"
./fuzz_icmp6_reply -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 corpus
