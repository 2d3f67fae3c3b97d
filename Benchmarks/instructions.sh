#!/usr/bin/env bash
# Instructions per operation of every benchmark region, and each ratio by instructions, counted by
# callgrind (Debian package valgrind): each program runs `--instructions` (see BenchmarkRatios.h), whose
# regions dump callgrind's counters of all threads under their own names (a dump's "totals:" is what
# its region counted since the zeroing before it; "summary:" runs from the previous dump). Instruction
# counts do not depend on what else the machine runs, so these ratios stay put where the timed ones
# swing. Each program runs as many times as it asks ("instructions-runs", 5 by default, 1 for a program
# whose regions run on one thread) or --runs=N, and every count is the median of those runs.
#   Benchmarks/instructions.sh [benchmark directory or program...] [--runs=N]
set -euo pipefail
runs=""
targets=()
for arg in "$@"; do
    case "$arg" in
    --runs=*) runs=${arg#--runs=} ;;
    *) targets+=("$arg") ;;
    esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=(build/default/Benchmarks)
command -v valgrind >/dev/null || { echo "instructions: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
programs=()
for target in "${targets[@]}"; do
    if [[ -d "$target" ]]; then
        for b in "$target"/*_bench; do [[ -x "$b" ]] && programs+=("$b"); done
    elif [[ -x "$target" ]]; then
        programs+=("$target")
    else
        echo "instructions: no benchmark program at $target" >&2
        exit 1
    fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for bench in "${programs[@]}"; do
    name=$(basename "$bench")
    # The program says how many runs its counts need (--runs overrides): known after the first.
    wanted=${runs:-1}
    for ((run = 1; run <= wanted; ++run)); do
        dir="$out/$name.$run"
        mkdir -p "$dir"
        if ! valgrind --tool=callgrind --callgrind-out-file="$dir/cg" "$bench" --instructions \
            >"$dir/stdout" 2>"$dir/log"; then
            echo "instructions: $name failed under callgrind (log below)" >&2
            tail -20 "$dir/log" >&2
            exit 1
        fi
        # One line per dump: "<region> <instructions>".
        for dump in "$dir"/cg.*; do
            awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $0 }
                 /^totals:/ { if (name != "") { print name, $2; exit } }' "$dump"
        done >"$dir/counts"
        if [[ $run -eq 1 && -z "$runs" ]]; then
            wanted=$(awk '$1 == "instructions-runs" { print $2 }' "$dir/stdout")
            wanted=${wanted:-3}
        fi
    done
    awk -v bench="$name" '
        function median(key,   n, i, j, v, t) {
            n = count[key]
            for (i = 1; i <= n; ++i) v[i] = value[key, i]
            for (i = 1; i <= n; ++i)
                for (j = i + 1; j <= n; ++j)
                    if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        FILENAME ~ /\/counts$/ { value[$1, ++count[$1]] = $2; next }
        $1 == "instructions-region" { operations[$2] = $3; order[++regions] = $2; next }
        $1 == "instructions-ratio" {
            figure[++ratios] = $2; baseline[ratios] = $3
            label = $0; sub(/^instructions-ratio [^ ]+ [^ ]+ /, "", label); labels[ratios] = label
        }
        END {
            for (i = 1; i <= regions; ++i) {
                r = order[i]
                if (count[r] && operations[r] > 0) {
                    perOp[r] = median(r) / operations[r]
                    printf "instructions %s %s: %.0f per operation (median of %d runs)\n", bench, r, perOp[r], count[r]
                }
            }
            for (i = 1; i <= ratios; ++i)
                if ((figure[i] in perOp) && perOp[baseline[i]] > 0)
                    printf "instructions ratio %s: %.2f (%.0f / %.0f per operation, %s / %s)\n", labels[i],
                           perOp[figure[i]] / perOp[baseline[i]], perOp[figure[i]], perOp[baseline[i]],
                           figure[i], baseline[i]
        }' "$out/$name".*/counts "$out/$name.1/stdout"
done
