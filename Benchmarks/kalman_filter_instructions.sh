#!/usr/bin/env bash
# Instructions per fix of the location filter (single and dual-mode) beside the plain four-state Kalman
# update, counted by callgrind (Debian package valgrind) in the functions kalman_filter_region,
# dual_filter_region and plain_kalman_region of kalman_filter_bench.
#   Benchmarks/kalman_filter_instructions.sh [path/to/kalman_filter_bench] [fixes]
set -euo pipefail
bench=${1:-build/default/Benchmarks/kalman_filter_bench}
fixes=${2:-25600}
source "$(dirname "$0")/instructions_per_item.sh"
filter=$(count_region "$bench" "$fixes" kalman_filter_region)
dual=$(count_region "$bench" "$fixes" dual_filter_region)
plain=$(count_region "$bench" "$fixes" plain_kalman_region)
awk -v f="$filter" -v d="$dual" -v p="$plain" -v n="$fixes" 'BEGIN {
    printf "instructions per fix: filter %.1f, dual-mode filter %.1f, plain Kalman %.1f, ratios %.2f and %.2f\n",
        f / n, d / n, p / n, f / p, d / p }'
