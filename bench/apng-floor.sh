#!/usr/bin/env bash
# How far reversing an animated PNG is from only decoding it: for each file,
# zintaro-cli's reversal against ffmpeg's APNG decoder reading the same file
# to nothing (`-f null`, two threads, as the tables in docs/PERFORMANCE.md
# take it), the two run in turn RUNS times, with the median wall time of
# each and their ratio; and whether the output is exact by ffmpeg's decoder
# (its frames, as RGBA, the source's backwards).
#
# usage: bench/apng-floor.sh ZINTARO_CLI [-r RUNS] [-c CPUS] FILE.png...
#   -r RUNS  runs of each command (default 3)
#   -c CPUS  run both on these processors only (taskset), e.g. 0,1 for the
#            two cores the tables were measured on
# Outputs go to a temporary folder (on /dev/shm when there is one), removed
# afterwards. Needs ffmpeg (bench/make-anim-corpus.sh installs it).
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '9,15p' "$0" >&2
  exit 2
fi
cli=$1
shift
runs=3
cpus=
while [ $# -gt 0 ]; do
  case $1 in
    -r) runs=$2; shift 2 ;;
    -c) cpus=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "no files given" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 2; }
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/apng-floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The wall seconds one command takes (its output thrown away).
seconds() {
  local start end
  start=$(date +%s.%N)
  "${pin[@]}" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The MD5 of each frame ffmpeg decodes, as RGBA, one a line.
frames() { ffmpeg -nostdin -v error -i "$1" -pix_fmt rgba -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'; }

printf '%-40s %10s %10s %8s  %s\n' file zintaro decoding ratio output
for f in "$@"; do
  ours=() floor=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out" && mkdir "$work/out"
    ours+=("$(seconds "$cli" -q -d "$work/out" -- "$f")")
    floor+=("$(seconds ffmpeg -nostdin -v error -threads 2 -i "$f" -f null -)")
  done
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${floor[@]}" | median)
  out=$(find "$work/out" -type f | head -1)
  if [ -n "$out" ] && [ "$(frames "$f" | tac | md5sum)" = "$(frames "$out" | md5sum)" ]; then
    verdict="exact, $(stat -c %s "$out") bytes"
  else
    verdict="NOT EXACT"
  fi
  printf '%-40s %9.2fs %9.2fs %7.2fx  %s\n' "$(basename "$f")" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')" "$verdict"
done
