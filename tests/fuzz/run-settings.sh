#!/bin/bash
# Builds the settings readers' fuzz target with clang's libFuzzer and runs it for a
# bounded time. Usage: run-settings.sh [seconds] [build folder]
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${2:-$root/build-fuzz-settings}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DKELVARO_FUZZ=ON -DKELVARO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target fuzz_settings_load -j"$(nproc)"
mkdir -p "$build/corpus-settings"
cp "$here"/seeds/settings-*.xml "$build/corpus-settings/" 2>/dev/null || true
cd "$build"
# Qt keeps some objects for the life of the process; leaks are not what this hunts.
ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen ./tests/fuzz/fuzz_settings_load \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 corpus-settings
