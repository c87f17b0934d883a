#!/bin/bash
# Start the program, run N monitors, exit; again and again. Any crash, hang or
# sanitizer report fails the loop. Usage: lifecycle.sh DRIVE [rounds] [monitors] [seconds]
# Run it with a kelvaro_drive built normally, with -fsanitize=address and with
# -fsanitize=thread (see bench/README.md).
set -euo pipefail
drive=$1
rounds=${2:-100}
monitors=${3:-50}
seconds=${4:-2}
addresses=$(seq -f "127.0.0.%g" 1 "$monitors" | paste -sd, -)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
for ((round = 1; round <= rounds; round++)); do
    if ! out=$(timeout 60 "$drive" --monitor "$addresses" --seconds "$seconds" --interval 1 --timeout 500 2>&1); then
        echo "round $round failed:"
        echo "$out" | tail -40
        exit 1
    fi
    if grep -qE 'ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error' <<<"$out"; then
        echo "round $round: sanitizer report:"
        echo "$out" | grep -A30 -E 'Sanitizer|runtime error' | head -60
        exit 1
    fi
    echo "round $round: $(grep '^windows=' <<<"$out")"
done
echo "lifecycle: $rounds rounds of $monitors monitors, no crash, hang or report"
