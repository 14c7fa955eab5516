#!/usr/bin/env bash
# Times zintaro-bench against gifsicle and ImageMagick reversing the same GIF files,
# and checks every output with the independent checker when it is available.
#
# usage: bench/compare.sh [-n RUNS] [-b ZINTARO_BENCH] [-t TOOLS] FILE...
#   -n RUNS   runs per tool and file; the median wall time is shown (default 3)
#   -b PATH   the zintaro-bench program (default: build/bench/zintaro-bench)
#   -t TOOLS  comma-separated subset of zintaro,gifsicle,magick (default: all)
# Per file and tool it prints the median wall time in seconds, the largest peak
# resident size of the runs in MB (from /usr/bin/time -v), the output's size,
# and the checker's verdict (check-reversal.py from ../shared/tools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
bench="$here/../build/bench/zintaro-bench"
tools=zintaro,gifsicle,magick
while getopts "n:b:t:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) bench=$OPTARG ;;
    t) tools=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-b ZINTARO_BENCH] [-t TOOLS] FILE..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "usage: $0 [-n RUNS] [-b ZINTARO_BENCH] [-t TOOLS] FILE..." >&2
  exit 2
fi
[ -x "$bench" ] || { echo "zintaro-bench not found at $bench (build it or pass -b)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package 'time')" >&2; exit 2; }
checker="$here/../../shared/tools/check-reversal.py"
have_checker=0
if [ -f "$checker" ] && /usr/bin/python3 -c 'import numpy' 2>/dev/null; then have_checker=1; fi
wanted() { case ",$tools," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
have_gifsicle=0
if wanted gifsicle && command -v gifsicle >/dev/null; then have_gifsicle=1; fi
# ImageMagick 6's own program; a wrapper of the same name earlier on PATH is skipped.
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin=$(command -v convert || true)
have_convert=0
if wanted magick && [ -n "$convert_bin" ]; then have_convert=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_timed OUTFILE CMD...: runs CMD $runs times; prints "median_seconds peak_mb status".
run_timed() {
  local out=$1; shift
  local times=() peak=0 status=0
  for ((r = 0; r < runs; r++)); do
    rm -f "$out"
    if ! /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then status=1; fi
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
             n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    times+=("$wall")
    if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  echo "$median $(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}') $status"
}

report() {  # report FILE TOOL OUT "median peak status"
  local src=$1 tool=$2 out=$3 median peak status size verdict
  read -r median peak status <<<"$4"
  size=$( [ -f "$out" ] && stat -c %s "$out" || echo 0)
  verdict="-"
  if [ "$status" -ne 0 ] || [ ! -f "$out" ]; then
    verdict="FAILED"
  elif [ $have_checker -eq 1 ]; then
    if /usr/bin/python3 "$checker" "$src" "$out" >"$work/check.txt" 2>&1; then verdict="exact"; else
      verdict="CHECK: $(tail -n 1 "$work/check.txt")"; fi
  fi
  printf '%-28s %-10s %9s %9s %11s  %s\n' "$(basename "$src")" "$tool" "$median" "$peak" "$size" "$verdict"
}

printf '%-28s %-10s %9s %9s %11s  %s\n' file tool "wall s" "peak MB" "out bytes" check
for src in "$@"; do
  name=$(basename "$src")
  mkdir -p "$work/z"
  if wanted zintaro; then
    report "$src" zintaro "$work/z/Reverse-$name" "$(run_timed "$work/z/Reverse-$name" "$bench" "$work/z" "$src")"
  fi
  if [ $have_gifsicle -eq 1 ]; then
    report "$src" gifsicle "$work/g.gif" "$(run_timed "$work/g.gif" \
      gifsicle --unoptimize "$src" '#-1-0' --loopcount=forever -o "$work/g.gif")"
  fi
  if [ $have_convert -eq 1 ]; then
    report "$src" magick "$work/m.gif" "$(run_timed "$work/m.gif" \
      "$convert_bin" "$src" -coalesce -reverse -loop 0 "$work/m.gif")"
  fi
done
