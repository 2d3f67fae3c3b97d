#!/usr/bin/env bash
# Instructions per unified location query (10 cells, 100 access points) encoded and decoded by our
# messages and by protoc's generated code, counted by callgrind (Debian package valgrind) in the
# regions of pxr_bench.
#   Benchmarks/pxr_instructions.sh [path/to/pxr_bench] [messages]
set -euo pipefail
bench=${1:-build/default/Benchmarks/pxr_bench}
messages=${2:-1000}
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "no benchmark at $bench (build the pxr_bench target)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" --collect-atstart=no \
        --toggle-collect="$1" "$bench" --instructions="$messages" >/dev/null 2>"$out/$1.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$out/$1.out"
}
oe=$(count pxr_ours_encode_region)
pe=$(count pxr_protoc_encode_region)
od=$(count pxr_ours_decode_region)
pd=$(count pxr_protoc_decode_region)
awk -v oe="$oe" -v pe="$pe" -v od="$od" -v pd="$pd" -v n="$messages" 'BEGIN {
    printf "instructions per message: encode ours %.0f, protoc %.0f, ratio %.2f\n", oe / n, pe / n, oe / pe
    printf "instructions per message: decode ours %.0f, protoc %.0f, ratio %.2f\n", od / n, pd / n, od / pd }'
