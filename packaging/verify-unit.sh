#!/bin/bash
# A systemd unit as systemd would load it: systemd-analyze verify passes and
# says nothing (it only warns of unknown or misspelt settings).
# Usage: verify-unit.sh SYSTEMD-ANALYZE UNIT
set -uo pipefail
output=$("$1" verify --man=no "$2" 2>&1)
status=$?
if [[ $status != 0 || -n $output ]]; then
    echo "$output"
    echo "verify-unit: $2 does not verify (status $status)"
    exit 1
fi
echo "verify-unit: $2 verifies"
