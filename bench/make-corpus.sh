#!/usr/bin/env bash
# Makes the benchmark corpus: GIFs of every shape whose speed matters, made by
# different encoders, the same bytes on every run (fixed seeds, bit-exact
# encoder flags), so that measurements taken on different days compare.
#
# usage: bench/make-corpus.sh OUTDIR
#
# Needs Debian's ffmpeg, imagemagick, gifsicle, python3-pil, python3-numpy and
# fonts-dejavu-core; as root it installs the missing ones with apt-get. They are
# measuring tools and are not part of scripts/setup.sh. Takes a few minutes on
# two cores (the 2,000-frame file and ImageMagick's 1920 x 1080 file are most
# of it). Nothing it makes belongs in the repository.
#
# OUTDIR receives:
#   video-480x360-200f.gif          full changes every frame: ffmpeg's
#                                   mandelbrot through palettegen/paletteuse
#   palettes-480x360-200f.gif       the same mandelbrot with a palette of its
#                                   own for every frame (palettegen
#                                   stats_mode=single, paletteuse new=1):
#                                   more than 256 colours on the screen
#   o3-480x360-200f.gif             the video through gifsicle -O3
#   clip-64x64-20000f.gif           a long clip of small frames, nearly all
#                                   of each changing: ffmpeg's testsrc2 through
#                                   palettegen/paletteuse
#   large-1920x1080-40f.gif         a large canvas: ffmpeg's gradients, dithered
#                                   by paletteuse, written by ImageMagick
#   long-1000x1000-2000f.gif        a long file: ffmpeg's game of life with
#                                   mould colours, one palette for all frames
#   frames-2x2-70000f.gif           70,000 frames of 2 x 2 (bench/corpus.py)
#   smallchange-320x240-1500f.gif   a pointer moving on a still desktop: Pillow
#                                   frames, then gifsicle -O2 (small rectangles
#                                   with transparency)
#   terminal-656x432-820f.gif       typing and scrolling text: Pillow, frames
#                                   cropped to what changed
#   hugescreen-65530x255-200img.gif a 65,530 x 255 screen with 200 images of
#                                   2 x 2, 4.8 KB (bench/corpus.py)
#   pixels-8192x8192-10000img.gif   an 8192 x 8192 screen with 10,000 images
#                                   of 1 x 1 pixel, 230 KB (bench/corpus.py)
#   pixels-8192x8192-1000img.gif    the first 1,000 of its images, 23 KB: the
#                                   one to measure often
#   widescreen-65535x1024-2img.gif  a 65,535 x 1,024 screen with two images of
#                                   1 x 1, 85 bytes (bench/corpus.py)
#   colours-320x240-3072c.gif       first frame of 12 tiles, each with its own
#                                   local table: 3,072 colours on one canvas
#   small-24x24-8f.gif              one small GIF, for the resident size of a
#                                   run with almost nothing to do
#   tiny/                           1,200 GIFs of 16..40 pixels, 1..12 frames:
#                                   Pillow; every 4th rewritten by gifsicle -O2,
#                                   every 10th by ImageMagick
#   tiny-1f/                        1,000 one-frame 16 x 16 GIFs (fixed cost of
#                                   a file)
#   targets.tsv                     per-file limits that bench/compare.sh checks
#   SHA256SUMS                      to tell whether two corpora are the same
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
py=/usr/bin/python3
# ImageMagick 6's own program; a wrapper of the same name earlier on PATH is skipped.
convert=/usr/bin/convert

need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v gifsicle >/dev/null || need+=(gifsicle)
[ -x "$convert" ] || need+=(imagemagick)
"$py" -c 'import PIL' 2>/dev/null || need+=(python3-pil)
"$py" -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf ] || need+=(fonts-dejavu-core)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (install them with apt-get, or run this as root)" >&2
    exit 2
  fi
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
start=$SECONDS
step() { echo "[$((SECONDS - start)) s] $*"; }
ff() { ffmpeg -nostdin -v error -fflags +bitexact "$@"; }
# Every ffmpeg source below is endless: trim ends the stream, so that
# palettegen sees its end and nothing buffers frames without limit.

long_file() {
  # Game of life with mould: changes spread thin over the whole canvas. The
  # palette comes from the first 200 frames (the colours never change), so the
  # 2,000 frames are encoded in one pass without being held.
  local life="life=s=1000x1000:r=20:ratio=0.1:seed=11:mold=20"
  life+=":life_color=#50c878:death_color=#c83232:mold_color=#1e1e46"
  ff -f lavfi -i "$life" -vf "trim=end_frame=200,palettegen=max_colors=64" -y "$work/life-palette.png"
  ff -f lavfi -i "$life" -i "$work/life-palette.png" \
    -filter_complex "[0]trim=end_frame=2000[v];[v][1]paletteuse=dither=none" \
    -flags +bitexact -y "$work/long.gif"
  mv "$work/long.gif" "$out/long-1000x1000-2000f.gif"
}

# The longest job runs beside the others: the machine has two cores.
step "long-1000x1000-2000f.gif (ffmpeg, in the background)"
long_file &
pids+=($!)

step "video-480x360-200f.gif (ffmpeg palettegen/paletteuse)"
ff -f lavfi -i "mandelbrot=size=480x360:rate=25:maxiter=64" \
  -filter_complex "trim=end_frame=200,split[a][b];[a]palettegen[p];[b][p]paletteuse" \
  -flags +bitexact -y "$work/video.gif"
mv "$work/video.gif" "$out/video-480x360-200f.gif"

step "palettes-480x360-200f.gif (ffmpeg, a palette per frame)"
ff -f lavfi -i "mandelbrot=size=480x360:rate=25:maxiter=64" \
  -filter_complex "trim=end_frame=200,split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1" \
  -flags +bitexact -y "$work/palettes.gif"
mv "$work/palettes.gif" "$out/palettes-480x360-200f.gif"

step "o3-480x360-200f.gif (gifsicle -O3)"
gifsicle -O3 "$out/video-480x360-200f.gif" -o "$work/o3.gif"
mv "$work/o3.gif" "$out/o3-480x360-200f.gif"

step "clip-64x64-20000f.gif (ffmpeg palettegen/paletteuse)"
ff -f lavfi -i "testsrc2=size=64x64:rate=100" \
  -filter_complex "trim=end_frame=20000,split[a][b];[a]palettegen[p];[b][p]paletteuse" \
  -flags +bitexact -y "$work/clip.gif"
mv "$work/clip.gif" "$out/clip-64x64-20000f.gif"

step "large-1920x1080-40f.gif (ffmpeg frames, ImageMagick GIF)"
mkdir -p "$work/large"
# Colours and line given: left to itself the source draws them at random.
gradients="gradients=s=1920x1080:r=10:n=5:speed=0.05:seed=11:x0=0:y0=0:x1=1920:y1=1080"
gradients+=":c0=0x1f3b73:c1=0xe0a040:c2=0x30a070:c3=0xc03050:c4=0xf0f0e0"
ff -f lavfi -i "$gradients" \
  -filter_complex "trim=end_frame=40,split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=bayer:bayer_scale=3" \
  -y "$work/large/f%03d.png"
# Frames of at most 256 colours: ImageMagick keeps them and does not quantize.
# Debian's policy caps its memory at 256 MiB, the rest of its pixel cache goes
# to files: on a tmpfs they cost no disk traffic. "-layers Optimize" would
# compare frames through that cache row by row for minutes; every frame
# changes everywhere anyway.
[ -d /dev/shm ] && [ -w /dev/shm ] && export MAGICK_TMPDIR=/dev/shm
"$convert" -delay 10 -loop 0 "$work"/large/f*.png "$work/large.gif"
mv "$work/large.gif" "$out/large-1920x1080-40f.gif"
rm -rf "$work/large"

step "frames-2x2-70000f.gif, hugescreen-65530x255-200img.gif, pixels-8192x8192-*img.gif, widescreen-65535x1024-2img.gif, colours-320x240-3072c.gif, small-24x24-8f.gif"
"$py" "$here/corpus.py" tiny2x2 "$out/frames-2x2-70000f.gif"
"$py" "$here/corpus.py" hugescreen "$out/hugescreen-65530x255-200img.gif"
"$py" "$here/corpus.py" pixelstorm "$out/pixels-8192x8192-10000img.gif" 10000
"$py" "$here/corpus.py" pixelstorm "$out/pixels-8192x8192-1000img.gif" 1000
"$py" "$here/corpus.py" widescreen "$out/widescreen-65535x1024-2img.gif"
"$py" "$here/corpus.py" manycolours "$out/colours-320x240-3072c.gif"
"$py" "$here/corpus.py" small "$out/small-24x24-8f.gif"

step "smallchange-320x240-1500f.gif (Pillow, gifsicle -O2)"
"$py" "$here/corpus.py" smallchange "$work/smallchange.gif"
gifsicle -O2 "$work/smallchange.gif" -o "$out/smallchange-320x240-1500f.gif"

step "terminal-656x432-820f.gif (Pillow)"
"$py" "$here/corpus.py" terminal "$out/terminal-656x432-820f.gif"

step "tiny/ (1,200 files) and tiny-1f/ (1,000 files)"
rm -rf "$out/tiny" "$out/tiny-1f"
"$py" "$here/corpus.py" tinybatch "$out/tiny" 1200
for ((n = 0; n < 1200; n++)); do
  f=$(printf '%s/tiny/tiny-%04d.gif' "$out" "$n")
  if ((n % 10 == 3)); then
    "$convert" "$f" -layers Optimize "$work/t.gif" && mv "$work/t.gif" "$f"
  elif ((n % 4 == 1)); then
    gifsicle -O2 -b "$f"
  fi
done
"$py" "$here/corpus.py" tinyone "$out/tiny-1f" 1000

step "waiting for long-1000x1000-2000f.gif"
wait "${pids[0]}"
pids=()

# Limits checked by compare.sh beside the general ones (time and output size
# against gifsicle, exactness). Columns: name, seconds, peak resident MB,
# milliseconds per frame, milliseconds per file ("-": no limit), and "lossy"
# where frames of more than 256 colours are reduced by design.
printf '%s\n' \
  $'# name\tmax_s\tmax_peak_mb\tmax_ms_per_frame\tmax_ms_per_file\texact' \
  $'hugescreen-65530x255-200img.gif\t10\t200\t-\t-\t-' \
  $'terminal-656x432-820f.gif\t-\t-\t1\t-\t-' \
  $'frames-2x2-70000f.gif\t5\t-\t-\t-\t-' \
  $'long-1000x1000-2000f.gif\t-\t100\t-\t-\t-' \
  $'small-24x24-8f.gif\t-\t8\t-\t-\t-' \
  $'colours-320x240-3072c.gif\t-\t-\t-\t-\tlossy' \
  $'tiny-1f\t-\t-\t-\t1\t-' >"$out/targets.tsv"

# Pillow 9 has been seen to write damaged files (see corpus.py): none may pass.
"$py" "$here/corpus.py" check "$out"
(cd "$out" && find . -name '*.gif' -type f | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
step "done: $(find "$out" -name '*.gif' | wc -l) files, $(du -sh "$out" | cut -f1) in $out"
