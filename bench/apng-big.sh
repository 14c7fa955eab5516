#!/usr/bin/env bash
# Peak resident memory, time and stop latency of one APNG of three 8192 x
# 8192 frames (a flat colour, a gradient, a square moved on it), made by
# bench/make-apng-cases.py --big when missing.
#
# usage: bench/apng-big.sh CLI [WORKDIR]
#   WORKDIR (default /tmp/apng-big) keeps the file between runs. Prints the
#   reversal's wall time, peak resident set and exit status, whether the
#   output is exact (bench/check-apng-reversal.py), then the stop latencies
#   (bench/stop-latency.py). A canvas is 256 MiB (268 MB).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '6,10p' "$0" >&2; exit 2; }
cli=$1
work=${2:-/tmp/apng-big}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
[ -s "$work/big-8192.png" ] || "$here/make-apng-cases.py" "$work" --big
out=$(mktemp -d "${TMPDIR:-/tmp}/apng-big.XXXXXX")
trap 'rm -rf "$out"' EXIT
/usr/bin/time -v "$cli" -q -d "$out" "$work/big-8192.png" 2>&1 |
  grep -E 'Elapsed|Maximum resident|Exit status' | sed 's/^\t//'
"$here/check-apng-reversal.py" "$work/big-8192.png" "$out"/Reverse-big-8192.png
"$here/stop-latency.py" "$cli" "$work/big-8192.png"
