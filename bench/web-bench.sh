#!/usr/bin/env bash
# The web page's speed beside zintaro-cli's with one job: the benchmark
# corpus's video, terminal and long shapes (and their APNG and WebP versions
# when ANIMDIR is given), each reversed RUNS times in headless Chromium with
# one worker and by zintaro-cli -j1; prints a table of times and ratios and
# checks both wrote the same bytes. A benchmark, not a test.
#
# usage: bench/web-bench.sh CORPUS [ANIMDIR] [-n RUNS] [--dist DIR] [--cli PATH]
#   CORPUS   what bench/make-corpus.sh made; ANIMDIR what bench/make-anim-corpus.sh made
#   --dist   the built page (default dist/web, from scripts/build-web.sh)
#   --cli    zintaro-cli (default build/cli/zintaro-cli)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
runs=3
dist=$repo/dist/web
cli=$repo/build/cli/zintaro-cli
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
[ ${#dirs[@]} -ge 1 ] || { sed -n '9,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
files=()
for name in video-480x360-200f.gif terminal-656x432-820f.gif long-1000x1000-2000f.gif; do
  [ -f "${dirs[0]}/$name" ] && files+=("${dirs[0]}/$name") || echo "web-bench.sh: ${dirs[0]}/$name missing" >&2
done
if [ ${#dirs[@]} -ge 2 ]; then
  for name in video-480x360-200f.png video-480x360-200f.webp long-1000x1000-2000f.png long-1000x1000-2000f.webp; do
    [ -f "${dirs[1]}/$name" ] && files+=("${dirs[1]}/$name") || echo "web-bench.sh: ${dirs[1]}/$name missing" >&2
  done
fi
[ ${#files[@]} -ge 1 ] || exit 1
# puppeteer-core as the browser tests install it.
tests=$repo/tests/web
if ! cmp -s "$tests/package-lock.json" "$tests/node_modules/.installed-lock.json"; then
  (cd "$tests" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$tests/package-lock.json" "$tests/node_modules/.installed-lock.json"
fi
NODE_PATH=$tests/node_modules exec node "$here/web-bench.js" --dist "$dist" --cli "$cli" --runs "$runs" "${files[@]}"
