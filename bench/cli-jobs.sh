#!/usr/bin/env bash
# Times zintaro-cli on a batch with one file at a time and with several, and
# (with -b) the boomerang against the reversal for each file.
#
# usage: bench/cli-jobs.sh [-n RUNS] [-c ZINTARO_CLI] [-j JOBS] [-b] FILE...
#   -n RUNS  runs per measurement; the median wall time is shown (default 3)
#   -c PATH  the zintaro-cli program (default: build/cli/zintaro-cli)
#   -j JOBS  the -j to compare with -j 1 (default 2)
#   -b       also time --boomerang against the reversal, file by file (-j 1)
# Outputs of the batch runs are compared byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
cli="$here/../build/cli/zintaro-cli"
jobs=2
boomerang=0
while getopts "n:c:j:b" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    c) cli=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) boomerang=1 ;;
    *) echo "usage: $0 [-n RUNS] [-c ZINTARO_CLI] [-j JOBS] [-b] FILE..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n RUNS] [-c ZINTARO_CLI] [-j JOBS] [-b] FILE..." >&2; exit 2; }
[ -x "$cli" ] || { echo "zintaro-cli not found at $cli (build it or pass -c)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# median_time OUTDIR ARGS...: runs zintaro-cli $runs times into OUTDIR; prints the median seconds.
median_time() {
  local out=$1; shift
  local times=()
  for ((r = 0; r < runs; r++)); do
    rm -rf "$out"; mkdir -p "$out"
    local start end
    start=$(date +%s.%N)
    "$cli" -q -d "$out" "$@" || true
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p"
}

one=$(median_time "$work/j1" -j 1 "$@")
many=$(median_time "$work/jn" -j "$jobs" "$@")
same=identical
diff -rq "$work/j1" "$work/jn" >/dev/null || same=DIFFERENT
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'batch of %d files: -j 1 %.2f s, -j %s %.2f s, speed-up %s x, outputs %s\n' \
  $# "$one" "$jobs" "$many" "$(ratio "$one" "$many")" "$same"

if [ $boomerang -eq 1 ]; then
  printf '%-40s %10s %10s %7s\n' file reverse boomerang ratio
  for f in "$@"; do
    rev=$(median_time "$work/r" -j 1 "$f")
    boom=$(median_time "$work/b" -j 1 --boomerang "$f")
    printf '%-40s %9.2fs %9.2fs %6sx\n' "$(basename "$f")" "$rev" "$boom" "$(ratio "$boom" "$rev")"
  done
fi
