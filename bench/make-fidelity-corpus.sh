#!/usr/bin/env bash
# Makes the fidelity corpus: animations whose screens show more than 256
# colours at once, as the encoders people use for video make them, the same
# bytes on every run. bench/fidelity.py measures reversals of them.
#
# usage: bench/make-fidelity-corpus.sh OUTDIR [SCRATCH]
#
# Needs Debian's ffmpeg and fonts-dejavu-core (as root the missing ones are
# installed with apt-get) and npm: gifski is fetched with `npm pack gifski`
# into SCRATCH (default OUTDIR/scratch) and run from the Debian binary the
# package ships. They are measuring tools, not part of scripts/setup.sh, and
# nothing made here belongs in the repository.
#
# OUTDIR receives, from ffmpeg-made frames:
#   gifski-box-480x320.gif      a still picture with a box and a caption
#                               moving over it, 60 frames (gifski)
#   gifski-zoom-320x240.gif     a Mandelbrot zoom, 60 frames (gifski)
#   gifski-pan-320x240.gif      a pan over a large still picture (gifski)
#   gifski-pattern-320x240.gif  ffmpeg's testsrc2 pattern (gifski)
#   ffmpeg-box-single.gif       the box video through palettegen
#                               stats_mode=single + paletteuse new=1
#   ffmpeg-box-rect.gif         the same with diff_mode=rectangle
#   ffmpeg-pan-single.gif       the pan, per-frame palettes
#   ffmpeg-pan-rect.gif         the pan, per-frame palettes, diff_mode=rectangle
set -euo pipefail
out=${1:?usage: make-fidelity-corpus.sh OUTDIR [SCRATCH]}
scratch=${2:-$out/scratch}
mkdir -p "$out" "$scratch"
out=$(cd "$out" && pwd)
scratch=$(cd "$scratch" && pwd)

need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf ] || need+=(fonts-dejavu-core)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "missing: ${need[*]}" >&2; exit 1; fi
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi
gifski=$scratch/package/bin/debian/gifski
if [ ! -x "$gifski" ]; then
  (cd "$scratch" && npm pack --silent gifski >/dev/null && tar xzf gifski-*.tgz)
fi

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
ff=(ffmpeg -hide_banner -loglevel error -y -threads 1)

# frames NAME FILTERGRAPH: 60 PNG frames at 20 fps under scratch/NAME/.
frames() {
  rm -rf "${scratch:?}/$1"
  mkdir -p "$scratch/$1"
  "${ff[@]}" -f lavfi -i "$2" -frames:v 60 -bitexact "$scratch/$1/f%03d.png"
}
# A still picture: the first frame of a deep Mandelbrot view.
still="mandelbrot=s=480x320:start_scale=0.3:end_scale=0.3:rate=20,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/20/TB"
frames box "$still,drawbox=x='20+t*120':y='40+t*50':w=64:h=48:color=orange@1:t=fill,drawtext=fontfile=$font:text='frame %{n}':x=10:y=280:fontsize=24:fontcolor=white"
frames zoom "mandelbrot=s=320x240:rate=20"
frames pan "mandelbrot=s=960x720:start_scale=1.5:end_scale=1.5:rate=20,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/20/TB,crop=320:240:x='t*150':y='t*100'"
frames pattern "testsrc2=s=320x240:rate=20"

for name in box zoom pan pattern; do
  size=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x "$scratch/$name/f001.png")
  "$gifski" --quiet --fps 20 --width "${size%x*}" -o "$out/gifski-$name-$size.gif" "$scratch/$name"/f*.png
done

# ffmpeg with a palette of its own for every frame.
for name in box pan; do
  for mode in single rect; do
    diff=""
    [ "$mode" = rect ] && diff=":diff_mode=rectangle"
    "${ff[@]}" -framerate 20 -i "$scratch/$name/f%03d.png" \
      -lavfi "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1$diff" \
      -bitexact "$out/ffmpeg-$name-$mode.gif"
  done
done
ls -l "$out"/*.gif
