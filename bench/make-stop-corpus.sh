#!/usr/bin/env bash
# Makes the GIFs whose single steps are the longest on the GIF road: whole
# canvases of the largest screens, for bench/stop-latency.sh (how soon a stop
# or a time limit takes effect) and for the road's peak resident memory.
#
# usage: bench/make-stop-corpus.sh OUTDIR
#
# Needs Debian's python3-pil, python3-numpy and gifsicle (as root it installs
# them). Takes about a minute; the files are about 380 MB together.
#
# OUTDIR receives:
#   noise-8192x8192-1f.gif      one image of 8192 x 8192 noise in 16 colours:
#                               a whole-screen decode, frame file and encode
#   noise-8192x8192-3f.gif      three such images, each covering the screen
#   noise-1920x1080-40f.gif     40 full-screen frames of noise in 256 colours
#   manycolours-8192x8192-2img.gif  two 8192 x 4096 images of noise, each
#                               with its own 256 colours: a whole screen of
#                               512 colours for the writer to reduce
#   hugescreen-65530x255-200img.gif  bench/corpus.py's 65,530 x 255 screen
#                               with 200 images of 2 x 2
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
py=/usr/bin/python3
need=()
"$py" -c 'import PIL' 2>/dev/null || need+=(python3-pil)
"$py" -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
command -v gifsicle >/dev/null || need+=(gifsicle)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (install them with apt-get, or run this as root)" >&2
    exit 2
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" - "$out" "$work" <<'EOF'
import sys
import numpy
from PIL import Image

out = sys.argv[1]
work = sys.argv[2]


def noise_gif(path, width, height, frames, colours, seed):
    rng = numpy.random.default_rng(seed)
    palette = rng.integers(0, 256, size=3 * colours, dtype=numpy.uint8).tobytes()
    images = []
    for _ in range(frames):
        image = Image.fromarray(rng.integers(0, colours, size=(height, width), dtype=numpy.uint8), 'P')
        image.putpalette(palette)
        images.append(image)
    images[0].save(path, save_all=True, append_images=images[1:], duration=100, loop=0, optimize=False,
                   disposal=1)


noise_gif(f'{out}/noise-8192x8192-1f.gif', 8192, 8192, 1, 16, 81921)
noise_gif(f'{out}/noise-8192x8192-3f.gif', 8192, 8192, 3, 16, 81923)
noise_gif(f'{out}/noise-1920x1080-40f.gif', 1920, 1080, 40, 256, 1920)
noise_gif(f'{work}/top.gif', 8192, 4096, 1, 256, 40961)
noise_gif(f'{work}/bottom.gif', 8192, 4096, 1, 256, 40962)
EOF
# One screen, the halves' own tables kept (gifsicle says so on stderr).
gifsicle --logical-screen 8192x8192 -m "$work/top.gif" --position 0,4096 "$work/bottom.gif" \
  >"$out/manycolours-8192x8192-2img.gif" 2>/dev/null
"$py" "$here/corpus.py" hugescreen "$out/hugescreen-65530x255-200img.gif"
ls -l "$out"
