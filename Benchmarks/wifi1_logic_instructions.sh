#!/usr/bin/env bash
# Instructions per Wi-Fi scan event of 40 access points through the whole positioning logic, beside the
# baseline of copying the logic's input, counted by callgrind (Debian package valgrind) in the functions
# wifi1_apply_region and wifi1_copy_region of wifi1_logic_bench. Each count is the median of 3 runs.
#   Benchmarks/wifi1_logic_instructions.sh [path/to/wifi1_logic_bench] [events]
set -euo pipefail
bench=${1:-build/default/Benchmarks/wifi1_logic_bench}
events=${2:-200}
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "no benchmark at $bench (build the wifi1_logic_bench target)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
    local runs=()
    for run in 1 2 3; do
        valgrind --tool=callgrind --callgrind-out-file="$out/$1.$run.out" --collect-atstart=no \
            --toggle-collect="$1" "$bench" --instructions="$events" >/dev/null 2>"$out/$1.$run.log"
        runs+=("$(awk '/^(summary|totals):/ { print $2; exit }' "$out/$1.$run.out")")
    done
    printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
logic=$(count wifi1_apply_region)
copy=$(count wifi1_copy_region)
awk -v l="$logic" -v c="$copy" -v e="$events" 'BEGIN {
    printf "instructions per scan event (40 access points): logic %.0f, input copy %.0f, ratio %.2f\n", l / e, c / e, l / c }'
