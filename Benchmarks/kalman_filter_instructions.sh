#!/usr/bin/env bash
# Instructions per fix of the location filter (single and dual-mode) beside the plain four-state Kalman
# update, counted by callgrind (Debian package valgrind) in the functions kalman_filter_region,
# dual_filter_region and plain_kalman_region of kalman_filter_bench.
#   Benchmarks/kalman_filter_instructions.sh [path/to/kalman_filter_bench] [fixes]
set -euo pipefail
bench=${1:-build/default/Benchmarks/kalman_filter_bench}
fixes=${2:-25600}
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "no benchmark at $bench (build the kalman_filter_bench target)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" --collect-atstart=no \
        --toggle-collect="$1" "$bench" --instructions="$fixes" >/dev/null 2>"$out/$1.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$out/$1.out"
}
filter=$(count kalman_filter_region)
dual=$(count dual_filter_region)
plain=$(count plain_kalman_region)
awk -v f="$filter" -v d="$dual" -v p="$plain" -v n="$fixes" 'BEGIN {
    printf "instructions per fix: filter %.1f, dual-mode filter %.1f, plain Kalman %.1f, ratios %.2f and %.2f\n",
        f / n, d / n, p / n, f / p, d / p }'
