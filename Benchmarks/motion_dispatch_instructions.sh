#!/usr/bin/env bash
# Instructions per motion sample dispatched to 8 clients, beside the direct function-call baseline,
# counted by callgrind (Debian package valgrind) in the functions motion_dispatch_region and
# direct_call_region of motion_dispatch_bench.
#   Benchmarks/motion_dispatch_instructions.sh [path/to/motion_dispatch_bench] [samples]
set -euo pipefail
bench=${1:-build/default/Benchmarks/motion_dispatch_bench}
samples=${2:-100000}
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "no benchmark at $bench (build the motion_dispatch_bench target)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" --collect-atstart=no \
        --toggle-collect="$1" "$bench" --instructions="$samples" >/dev/null 2>"$out/$1.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$out/$1.out"
}
notifier=$(count motion_dispatch_region)
direct=$(count direct_call_region)
awk -v n="$notifier" -v d="$direct" -v s="$samples" 'BEGIN {
    printf "instructions per sample: notifier %.1f, direct calls %.1f, ratio %.2f\n", n / s, d / s, n / d }'
