#!/usr/bin/env bash
# Measures memory, temporary disk, time and stop latency of zintaro-cli on
# the files bench/make-memory-corpus.py makes (two 8192 x 8192 animations,
# the spill-bomb WebP), with -j 1 and -j 2 and under --max-memory.
#
# usage: bench/memory-limits.sh [-c ZINTARO_CLI] CORPUSDIR
#   The corpus is made in CORPUSDIR when missing. Runs needing a small
#   temporary folder mount tmpfs file systems (as root; skipped otherwise).
# Prints one line per run: peak resident (MB), peak bytes in the temporary
# folder (MB: the growth of its file system's use, which sees the unnamed
# scratch files too; exact on the private tmpfs a root run mounts, rough on a
# shared disk), wall time (s), exit status and the first line of errors.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli="$here/../build/cli/zintaro-cli"
while getopts "c:" opt; do
  case $opt in
    c) cli=$OPTARG ;;
    *) sed -n '6,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '6,9p' "$0" >&2; exit 2; }
corpus=$1
[ -x "$cli" ] || { echo "zintaro-cli not found at $cli (build it or pass -c)" >&2; exit 2; }
# The first Python that has Pillow (Debian's python3-pil is /usr/bin's).
py=python3
"$py" -c 'import PIL' 2>/dev/null || py=/usr/bin/python3
"$py" "$here/make-memory-corpus.py" "$corpus" || exit 2
webp=$corpus/huge-8192-3f.webp
png=$corpus/huge-8192-3f.png
bomb=$corpus/spill-bomb.webp

work=$(mktemp -d)
mounts=()
cleanup() {
  for m in ${mounts[@]+"${mounts[@]}"}; do umount "$m" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# run LABEL TMPFOLDER ARGS...: one measured run of zintaro-cli.
run() {
  local label=$1 tmp=$2; shift 2
  local out=$work/out
  rm -rf "$out"; mkdir -p "$out" "$tmp"
  # The temporary folder's peak, looked at every 0.1 s.
  local base
  base=$(df -B1 --output=used "$tmp" | tail -1)
  ( most=0
    while :; do
      now=$(( $(df -B1 --output=used "$tmp" | tail -1) - base ))
      [ "$now" -gt "$most" ] && { most=$now; echo "$most" > "$work/tmp-peak"; }
      sleep 0.1
    done ) &
  local watcher=$!
  echo 0 > "$work/tmp-peak"
  TMPDIR=$tmp /usr/bin/time -f "%M %e %x" -o "$work/time" "$cli" -q -d "$out" "$@" 2> "$work/err"
  kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null
  read -r kb wall status < <(tail -1 "$work/time")
  printf '%-44s peak %6d MB  temp %6d MB  %6.1f s  exit %s  %s\n' "$label" $((kb / 1024)) \
    $(($(cat "$work/tmp-peak") / 1048576)) "$wall" "$status" "$(grep -v '^Command' "$work/err" | head -1)"
}

# stop_latency LABEL SECONDS FILE: SIGINT after SECONDS; the time from it to the exit.
stop_latency() {
  local label=$1 after=$2 file=$3
  local out=$work/out
  rm -rf "$out"; mkdir -p "$out"
  TMPDIR=$work/tmp "$cli" -q -d "$out" "$file" 2>/dev/null &
  local pid=$!
  sleep "$after"
  local start end
  start=$(date +%s.%N)
  kill -INT "$pid"
  wait "$pid"
  local status=$?
  end=$(date +%s.%N)
  printf '%-44s stopped %.2f s after SIGINT, exit %s\n' "$label" "$(echo "$end - $start" | bc)" "$status"
}

tmp=$work/tmp
mkdir -p "$tmp"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=6g tmpfs "$tmp"; then mounts+=("$tmp"); fi
run "webp 8192 x 8192 x 3, -j 1" "$tmp" "$webp"
run "apng 8192 x 8192 x 3, -j 1" "$tmp" "$png"
run "both, -j 2" "$tmp" -j 2 "$webp" "$png"
run "both, -j 2 --max-memory 1500M" "$tmp" -j 2 --max-memory 1500M "$webp" "$png"
run "both, -j 2 --max-memory 3G" "$tmp" -j 2 --max-memory 3G "$webp" "$png"
run "webp, --max-memory 500M" "$tmp" --max-memory 500M "$webp"
for t in 0.5 2; do
  run "webp, --max-time $t" "$tmp" --max-time "$t" "$webp"
  run "apng, --max-time $t" "$tmp" --max-time "$t" "$png"
done
for at in 0.5 1.5 2.5; do
  stop_latency "webp, SIGINT at $at s" "$at" "$webp"
  stop_latency "apng, SIGINT at $at s" "$at" "$png"
done

if [ "$(id -u)" -eq 0 ]; then
  for size in 64m 512m; do
    m=$work/tmpfs-$size
    mkdir -p "$m"
    if mount -t tmpfs -o size=$size tmpfs "$m"; then
      mounts+=("$m")
      run "spill bomb, $size temporary folder" "$m" "$bomb"
    fi
  done
else
  echo "spill bomb on a small temporary folder: skipped (needs root to mount tmpfs)"
fi
run "spill bomb, --max-time 60" "$tmp" --max-time 60 "$bomb"
