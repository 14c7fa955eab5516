#!/usr/bin/env bash
# Measures the WebP road on its largest shapes: peak resident memory and
# time of a reversal, the output limit, and how soon a stop (SIGINT) ends it.
#
# usage: bench/webp-road.sh CLI WORKDIR
#
# Makes WORKDIR/huge-8192x8192-3f.webp (three 8192 x 8192 lossless frames: a
# flat colour, a gradient, a small square moved) with
# bench/make-webp-shapes.py --huge, and WORKDIR/noise-8192.webp (an 8192 x
# 8192 frame of noise, then one 64 x 64 change), once. Needs /usr/bin/time,
# bc and the system's python3 with Pillow and numpy.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/webp-road.sh CLI WORKDIR" >&2; exit 2; }
cli=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/out"
[ -s "$work/huge-8192x8192-3f.webp" ] || /usr/bin/python3 "$here/make-webp-shapes.py" "$work" --huge >/dev/null
[ -s "$work/noise-8192.webp" ] || /usr/bin/python3 - "$work/noise-8192.webp" <<'PY'
import sys
import numpy as np
from PIL import Image
a = np.random.default_rng(3).integers(0, 256, (8192, 8192, 4), dtype=np.uint8); a[..., 3] = 255
b = a.copy(); b[0:64, 0:64] = 0
Image.fromarray(a, 'RGBA').save(sys.argv[1], save_all=True, append_images=[Image.fromarray(b, 'RGBA')],
                                duration=[100, 100], loop=0, lossless=True, method=0)
PY
for f in huge-8192x8192-3f noise-8192; do
  src="$work/$f.webp"
  /usr/bin/time -f "$f: %e s, peak resident %M KiB" "$cli" -q -d "$work/out" "$src" 2>&1 | tail -1
  /usr/bin/time -f "$f --max-output 1K: %e s (exit %x)" "$cli" -q --max-output 1K -d "$work/out" "$src" 2>&1 | tail -1
  for at in 2 4 6; do
    "$cli" -q -d "$work/out" "$src" >/dev/null 2>&1 &
    pid=$!
    sleep "$at"
    t0=$(date +%s.%N)
    kill -INT "$pid" 2>/dev/null || true
    rc=0; wait "$pid" || rc=$?
    echo "$f: SIGINT at $at s, exit $rc $(echo "$(date +%s.%N) - $t0" | bc) s later"
  done
done
