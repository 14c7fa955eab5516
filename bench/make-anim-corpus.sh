#!/usr/bin/env bash
# Makes animated PNG and WebP versions of the benchmark corpus's shapes that
# matter for them, from the GIFs bench/make-corpus.sh made, with ffmpeg (its
# APNG writer, and libwebp's animation encoder lossless):
#
# usage: bench/make-anim-corpus.sh GIFDIR OUTDIR
#
#   video-480x360-200f.png / .webp            full changes every frame
#   long-1000x1000-2000f.png / .webp          the long file
#   hugescreen-65530x255-200img.png           the huge screen, as APNG
#   hugescreen-16383x255-200img.webp          the widest screen WebP allows:
#                                             the left 16,383 columns of it
#
# Needs Debian's ffmpeg (installed with apt-get when missing, as root). Takes
# several minutes on two cores (the long file in WebP is most of it). Nothing
# it makes belongs in the repository.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/make-anim-corpus.sh GIFDIR OUTDIR" >&2; exit 2; }
gifs=$1
out=$2
mkdir -p "$out"
if ! command -v ffmpeg >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends ffmpeg
fi

apng() { # SRC OUT [FILTER]
  [ -s "$2" ] && return
  ffmpeg -nostdin -loglevel error -y -i "$1" ${3:+-vf "$3"} -f apng -plays 0 "$2.part" && mv "$2.part" "$2"
}
webp() { # SRC OUT [FILTER]
  [ -s "$2" ] && return
  ffmpeg -nostdin -loglevel error -y -i "$1" ${3:+-vf "$3"} -c:v libwebp_anim -lossless 1 \
    -compression_level 1 -loop 0 -f webp "$2.part" && mv "$2.part" "$2"
}

for name in video-480x360-200f long-1000x1000-2000f; do
  apng "$gifs/$name.gif" "$out/$name.png"
  webp "$gifs/$name.gif" "$out/$name.webp"
done
apng "$gifs/hugescreen-65530x255-200img.gif" "$out/hugescreen-65530x255-200img.png"
webp "$gifs/hugescreen-65530x255-200img.gif" "$out/hugescreen-16383x255-200img.webp" "crop=16383:255:0:0"
ls -l "$out"
