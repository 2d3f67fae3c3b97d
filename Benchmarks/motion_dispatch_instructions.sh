#!/usr/bin/env bash
# Instructions per motion sample dispatched to 8 clients, beside the direct function-call baseline,
# counted by callgrind (Debian package valgrind) in the functions motion_dispatch_region and
# direct_call_region of motion_dispatch_bench.
#   Benchmarks/motion_dispatch_instructions.sh [path/to/motion_dispatch_bench] [samples]
set -euo pipefail
bench=${1:-build/default/Benchmarks/motion_dispatch_bench}
samples=${2:-100000}
source "$(dirname "$0")/instructions_per_item.sh"
notifier=$(count_region "$bench" "$samples" motion_dispatch_region)
direct=$(count_region "$bench" "$samples" direct_call_region)
awk -v n="$notifier" -v d="$direct" -v s="$samples" 'BEGIN {
    printf "instructions per sample: notifier %.1f, direct calls %.1f, ratio %.2f\n", n / s, d / s, n / d }'
