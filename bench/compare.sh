#!/usr/bin/env bash
# Times zintaro-bench against gifsicle (and, if asked, ImageMagick) reversing
# the same GIF files, checks every output with the independent checker, and
# prints one table: a row per file, a row per folder, then the medians.
#
# usage: bench/compare.sh [-n RUNS] [-b ZINTARO_BENCH] [-t TOOLS] [-m] [-T SECONDS]
#                         [-s TMPROOT] [-r ROWS] FILE_OR_FOLDER...
#   -n RUNS     runs per tool and row; the median wall time is shown (default 3)
#   -b PATH     the zintaro-bench program (default: build/bench/zintaro-bench)
#   -t TOOLS    comma-separated subset of zintaro,gifsicle,floor,magick
#               (default: zintaro,gifsicle,floor; ImageMagick holds every
#               composed frame in memory, 16 GB for 2,000 frames of 1000 x 1000)
#   -f PATH     the gif-decode-floor program (default: beside zintaro-bench)
#   -m          print the table in Markdown (for docs/PERFORMANCE.md)
#   -T SECONDS  a tool whose first run takes longer is run only once for that
#               row (default 0: always RUNS runs); the notes name those rows
#   -s TMPROOT  where each run's new temporary folder is made (default
#               /var/tmp); keep it on a disk, not a tmpfs, or "tmp written"
#               shows nothing
#   -r ROWS     also keep the measurements in ROWS (JSON lines, added to if it
#               exists): the table is then made from every row in it, so that
#               one table can be built over several runs of this script (a row
#               measured again replaces its earlier measurement)
# A folder argument is one row: zintaro-bench reverses all its *.gif files in
# one process (as a list of files in the window is reversed in one run),
# gifsicle runs once per file, as a shell loop does it.
#
# The tools, for every row:
#   zintaro   zintaro-bench OUT FILE...  (the window's reversal, headless)
#   gifsicle  gifsicle --unoptimize IN '#-1-0' -O2 --loopcount=forever -o OUT
#   magick    convert IN -coalesce -reverse -loop 0 OUT
#   floor     gif-decode-floor FILE...  (giflib's DGifSlurp and the browsers'
#             composition of every frame, nothing written: the least any
#             reversal must do; a folder in one process, as for zintaro)
# Columns:
#   s, ms/frame   median wall time of the runs; per frame of the row
#   MB            peak resident size (largest of the runs, /usr/bin/time -v)
#   tmp peak MB   the most bytes that zintaro-bench held at once in files of
#                 the temporary folder and of /tmp (sampled every 10 ms)
#   tmp written MB  bytes it wrote to files on disk (/usr/bin/time -v "File
#                 system outputs"); outputs and standard streams go to a tmpfs
#                 (/dev/shm), so this is the temporary folders' share: the PNG
#                 round trip of every frame and the spill files
#   out bytes     size of the output (sum over a folder's files)
#   exact         ../shared/tools/check-reversal.py on the output of the last
#                 run: yes/NO for a file, exact/files for a folder
#   time ratio    ours / gifsicle wall time; out ratio: ours / gifsicle bytes,
#                 only where both outputs are exact
#   ours / floor  ours / gif-decode-floor wall time
#   missed targets  time ratio above 1.0 where gifsicle takes at least 0.2 s;
#                 out ratio above 1.3; ours / floor above 2 (3 for a file
#                 marked lossy) where the floor takes at least 0.2 s; an
#                 inexact output; files left in the
#                 temporary folder; and the limits in targets.tsv beside the
#                 file (written by make-corpus.sh)
# Per-run details go to standard error, the table to standard output.
# bench/compare-helper.py does the measuring; its header says how.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
bench="$here/../build/bench/zintaro-bench"
tools=zintaro,gifsicle,floor
floor=
markdown=
limit=0
tmproot=/var/tmp
keep_rows=
usage="usage: $0 [-n RUNS] [-b ZINTARO_BENCH] [-t TOOLS] [-f FLOOR] [-m] [-T SECONDS] [-s TMPROOT] [-r ROWS] FILE_OR_FOLDER..."
while getopts "n:b:t:f:mT:s:r:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) bench=$OPTARG ;;
    t) tools=$OPTARG ;;
    f) floor=$OPTARG ;;
    m) markdown=--markdown ;;
    T) limit=$OPTARG ;;
    s) tmproot=$OPTARG ;;
    r) keep_rows=$OPTARG ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "$usage" >&2
  exit 2
fi
py=/usr/bin/python3
helper="$here/compare-helper.py"
wanted() { case ",$tools," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
if wanted zintaro; then
  [ -x "$bench" ] || { echo "zintaro-bench not found at $bench (build it or pass -b)" >&2; exit 2; }
  bench=$(cd "$(dirname "$bench")" && pwd)/$(basename "$bench")
fi
have_floor=0
if wanted floor; then
  [ -n "$floor" ] || floor="$(dirname "$bench")/gif-decode-floor"
  if [ -x "$floor" ]; then have_floor=1; else echo "gif-decode-floor not found at $floor (needs libgif-dev): skipped" >&2; fi
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package 'time')" >&2; exit 2; }
checker="$here/../../shared/tools/check-reversal.py"
if [ -f "$checker" ] && "$py" -c 'import numpy, PIL' 2>/dev/null; then
  checker=$(cd "$(dirname "$checker")" && pwd)/$(basename "$checker")
else
  echo "check-reversal.py or python3-numpy/python3-pil missing: outputs are not checked" >&2
  checker=
fi
have_gifsicle=0
if wanted gifsicle; then
  if command -v gifsicle >/dev/null; then have_gifsicle=1; else echo "gifsicle not found: skipped" >&2; fi
fi
# ImageMagick 6's own program; a wrapper of the same name earlier on PATH is skipped.
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin=$(command -v convert || true)
have_convert=0
if wanted magick && [ -n "$convert_bin" ]; then have_convert=1; fi

# Outputs on a tmpfs, so that the disk writes counted are the temporary folder's.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d -p "$shm" zintaro-compare.XXXXXX)
tmpparent=$(mktemp -d -p "$tmproot" zintaro-compare-tmp.XXXXXX)
trap 'rm -rf "$work" "$tmpparent"' EXIT
rows="$work/rows.jsonl"
if [ -n "$keep_rows" ]; then
  touch "$keep_rows"
  rows=$(cd "$(dirname "$keep_rows")" && pwd)/$(basename "$keep_rows")
fi

# pairs PREFIX OUTDIR FILE...: "SRC<TAB>OUTDIR/PREFIX+NAME" lines.
pairs() {
  local prefix=$1 dir=$2 f
  shift 2
  for f in "$@"; do printf '%s\t%s/%s%s\n' "$f" "$dir" "$prefix" "$(basename "$f")"; done
}

for arg in "$@"; do
  arg=${arg%/}
  name=$(basename "$arg")
  if [ -d "$arg" ]; then
    mapfile -t files < <(find "$arg" -maxdepth 1 -name '*.gif' -type f | LC_ALL=C sort)
    [ ${#files[@]} -gt 0 ] || { echo "$arg: no *.gif files, skipped" >&2; continue; }
    echo "$name/ (${#files[@]} files)" >&2
  elif [ -f "$arg" ]; then
    files=("$arg")
    echo "$name" >&2
  else
    echo "$arg: not found, skipped" >&2
    continue
  fi
  "$py" "$helper" info "$rows" "$name" "$arg"

  if wanted zintaro; then
    "$py" "$helper" measure "$rows" "$name" zintaro "$runs" "$limit" "$tmpparent/t" "$work/z" -- \
      "$bench" "$work/z" "${files[@]}"
    pairs Reverse- "$work/z" "${files[@]}" | "$py" "$helper" result "$rows" "$name" zintaro "$checker"
  fi
  if [ $have_gifsicle -eq 1 ]; then
    if [ -d "$arg" ]; then
      # One process per file, as a shell loop over a folder does it.
      gifsicle_run=(bash -c 'out=$1; shift; for f in "$@"; do
                       gifsicle --unoptimize "$f" "#-1-0" -O2 --loopcount=forever -o "$out/${f##*/}" || exit 1
                     done' _ "$work/g" "${files[@]}")
    else
      gifsicle_run=(gifsicle --unoptimize "$arg" '#-1-0' -O2 --loopcount=forever -o "$work/g/$name")
    fi
    "$py" "$helper" measure "$rows" "$name" gifsicle "$runs" "$limit" "$tmpparent/t" "$work/g" -- \
      "${gifsicle_run[@]}"
    pairs "" "$work/g" "${files[@]}" | "$py" "$helper" result "$rows" "$name" gifsicle "$checker"
  fi
  if [ $have_floor -eq 1 ]; then
    "$py" "$helper" measure "$rows" "$name" floor "$runs" "$limit" "$tmpparent/t" "$work/f" -- \
      "$floor" "${files[@]}"
  fi
  if [ $have_convert -eq 1 ]; then
    if [ -d "$arg" ]; then
      magick_run=(bash -c 'convert=$1; out=$2; shift 2; for f in "$@"; do
                     "$convert" "$f" -coalesce -reverse -loop 0 "$out/${f##*/}" || exit 1
                   done' _ "$convert_bin" "$work/m" "${files[@]}")
    else
      magick_run=("$convert_bin" "$arg" -coalesce -reverse -loop 0 "$work/m/$name")
    fi
    "$py" "$helper" measure "$rows" "$name" magick "$runs" "$limit" "$tmpparent/t" "$work/m" -- \
      "${magick_run[@]}"
    pairs "" "$work/m" "${files[@]}" | "$py" "$helper" result "$rows" "$name" magick "$checker"
  fi
  rm -rf "$work/z" "$work/g" "$work/m" "$work/f"
done

[ -f "$rows" ] || { echo "nothing measured" >&2; exit 1; }
"$py" "$helper" table "$rows" $markdown
