#!/usr/bin/env bash
# How soon zintaro-cli ends after a stop: SIGINT sent T seconds after the
# start (for each T given), and a --max-time limit of L seconds (for each L
# given). Prints one line per run: the milliseconds from the signal to the
# exit, or from the limit to the exit (the whole run less L).
#
# usage: bench/stop-latency.sh ZINTARO_CLI FILE [-t "T..."] [-l "L..."] [-r RUNS]
#   defaults: -t "0.5 1 2 4" -l "0.5 2" -r 1
#
# Each run writes into a fresh temporary folder, removed afterwards; a run
# that ends before its signal is reported as such (pick a smaller T).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 ZINTARO_CLI FILE [-t \"T...\"] [-l \"L...\"] [-r RUNS]" >&2
  exit 2
fi
cli=$1
file=$2
shift 2
signals="0.5 1 2 4"
limits="0.5 2"
runs=1
while [ $# -gt 0 ]; do
  case $1 in
    -t) signals=$2; shift 2 ;;
    -l) limits=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

now_ns() { date +%s%N; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
name=$(basename "$file")

for t in $signals; do
  for ((r = 0; r < runs; ++r)); do
    rm -rf "${out:?}"/*
    "$cli" -q -j 1 -d "$out" "$file" 2>/dev/null &
    pid=$!
    sleep "$t"
    if ! kill -INT "$pid" 2>/dev/null; then
      wait "$pid" || true
      echo "$name SIGINT after ${t}s: ended before the signal"
      continue
    fi
    sent=$(now_ns)
    status=0
    wait "$pid" || status=$?
    ended=$(now_ns)
    echo "$name SIGINT after ${t}s: exit $status after $(((ended - sent) / 1000000)) ms"
  done
done

for l in $limits; do
  for ((r = 0; r < runs; ++r)); do
    rm -rf "${out:?}"/*
    start=$(now_ns)
    status=0
    "$cli" -q -j 1 -d "$out" --max-time "$l" "$file" 2>/dev/null || status=$?
    ended=$(now_ns)
    total=$(((ended - start) / 1000000))
    limit_ms=$(awk -v l="$l" 'BEGIN { printf "%d", l * 1000 }')
    echo "$name --max-time $l: exit $status after $total ms, $((total - limit_ms)) ms past the limit"
  done
done
