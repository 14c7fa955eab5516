#!/usr/bin/env bash
# Measures the WebP writer against ImageMagick on animated WebP files: the
# bytes and the time of zintaro-cli's reversal, of ImageMagick's
# (`convert SRC -coalesce -reverse -define webp:lossless=true`, or
# `-quality Q` with --quality Q) and of libwebp's own animation decoder on
# the source (bench/webp-anim-decode), and whether our output is exact
# (bench/check-anim-reversal.py; lossless only).
#
# usage: bench/webp-size.sh CLI DECODER WORKDIR [--quality Q] SRC.webp...
#
# One run each, whole processes (for ratios worth quoting, pair the runs of
# two commands). The sources come from bench/make-anim-corpus.sh (the
# video) and bench/make-webp-shapes.py (--mandelbrot: the Mandelbrot
# clips). Needs ImageMagick, bc and the system's python3 with Pillow and
# numpy.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: bench/webp-size.sh CLI DECODER WORKDIR [--quality Q] SRC.webp..." >&2; exit 2; }
cli=$1
decoder=$2
work=$3
shift 3
quality=""
if [ "${1:-}" = "--quality" ]; then
  quality=$2
  shift 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/ours" "$work/imagemagick"

seconds() { # COMMAND...: runs it, prints its wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  printf '%.2f' "$(echo "$t1 - $t0" | bc)"
}

printf '%-34s %12s %12s %8s %12s %8s %8s  %s\n' source bytes ours s ImageMagick s decode check
for src in "$@"; do
  name=$(basename "$src")
  ours="$work/ours/Reverse-$name"
  theirs="$work/imagemagick/$name"
  if [ -n "$quality" ]; then
    t_ours=$(seconds "$cli" -q -f --quality "$quality" -d "$work/ours" "$src")
    t_theirs=$(seconds convert "$src" -coalesce -reverse -quality "$quality" "$theirs")
    check="lossy"
  else
    t_ours=$(seconds "$cli" -q -f -d "$work/ours" "$src")
    t_theirs=$(seconds convert "$src" -coalesce -reverse -define webp:lossless=true "$theirs")
    check=$(/usr/bin/python3 "$here/check-anim-reversal.py" "$src" "$ours" 2>&1 | tail -1 | sed 's/.*: //')
  fi
  t_decode=$(seconds "$decoder" "$src")
  printf '%-34s %12s %12s %8s %12s %8s %8s  %s\n' "$name" "$(stat -c%s "$src")" "$(stat -c%s "$ours")" \
    "$t_ours" "$(stat -c%s "$theirs" 2>/dev/null || echo none)" "$t_theirs" "$t_decode" "$check"
done
