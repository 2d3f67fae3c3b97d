# Sourced by the *_instructions.sh scripts: counts with callgrind (Debian package valgrind) the
# instructions a benchmark program executes inside one function when run as `<bench> --instructions=N`.
#   count_region <bench> <items> <function>   prints the total
set -euo pipefail
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
instructions_out=$(mktemp -d)
trap 'rm -rf "$instructions_out"' EXIT
count_region() {
    [[ -x "$1" ]] || { echo "no benchmark at $1 (build the $(basename "$1") target)" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file="$instructions_out/$3.out" --collect-atstart=no \
        --toggle-collect="$3" "$1" --instructions="$2" >/dev/null 2>"$instructions_out/$3.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$instructions_out/$3.out"
}
