#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs one of them for a while:
#
#   scripts/fuzz.sh TARGET SECONDS
#
# TARGET: gif (the frame decoder), png (the PNG reader), apng or webp (the
# animated PNG and WebP readers, each input walked backwards, written again and
# read back) or reversal (a GIF through the whole engine, the output checked by
# our decoder and giflib).
# The seeds are the public corpora in ../shared/testdata, the tests' hand-made
# files and the inputs kept under tests/data/fuzz. libFuzzer runs in fork mode
# and goes on past slow and memory-hungry inputs (listed at the end, they are
# no findings); a crash or sanitizer report stops it and the script exits
# non-zero. Everything lands in fuzz-out/TARGET/ (log, corpus, artifacts).
# FUZZ_JOBS (default 1) parallel jobs; FUZZ_TIMEOUT seconds (default 30) and
# FUZZ_RSS_MB megabytes (default 2048) per input.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/fuzz.sh gif|png|apng|webp|reversal SECONDS" >&2; exit 2; }
[ $# -eq 2 ] || usage
target=$1
seconds=$2
case "$target" in
  gif) binary=FuzzGifDecoder; seedExt=gif ;;
  png) binary=FuzzPngReader; seedExt=png ;;
  apng) binary=FuzzApngReader; seedExt=png ;;
  webp) binary=FuzzWebPReader; seedExt=webp ;;
  reversal) binary=FuzzReversal; seedExt=gif ;;
  *) usage ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

scripts/setup.sh
# clang, and its libFuzzer and sanitizer runtimes (a recommendation only, so named).
if ! command -v clang++ >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends clang
fi
clangMajor=$(clang++ -dumpversion | cut -d. -f1)
if ! dpkg-query -W -f='${Status}' "libclang-rt-$clangMajor-dev" 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "libclang-rt-$clangMajor-dev"
fi

build=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTARO_FUZZ=ON -DZINTARO_BUILD_UI=OFF
cmake --build "$build" --parallel "$(nproc)" --target "$binary" zintaro_fuzz_seeds

out=fuzz-out/$target
mkdir -p "$out/corpus" "$out/artifacts"
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
"$build/tests/fuzz/zintaro_fuzz_seeds" "$seeds/made"
find "$seeds/made" -type f ! -name "*.$seedExt" -delete
if [ -d ../shared/testdata ]; then
  find ../shared/testdata -type f -name "*.$seedExt" -exec cp {} "$seeds/" \;
else
  echo "note: ../shared/testdata is absent; seeding from the hand-made files only" >&2
fi
if [ -d "tests/data/fuzz/$target" ]; then cp tests/data/fuzz/"$target"/* "$seeds/"; fi
# Animations made by another writer (Pillow), every dispose and blend among them.
case "$target" in
  apng) /usr/bin/python3 tests/support/pil_anim.py make "$seeds/pillow.png" ;;
  webp)
    /usr/bin/python3 tests/support/pil_anim.py make-webp "$seeds/pillow-lossless.webp"
    /usr/bin/python3 tests/support/pil_anim.py make-webp "$seeds/pillow-lossy.webp" lossy ;;
esac

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$out/fuzz.log
echo "fuzzing $binary for $seconds s; log in $log"
status=0
"$build/tests/fuzz/$binary" "$out/corpus" "$seeds" \
  -fork="${FUZZ_JOBS:-1}" -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=0 \
  -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -malloc_limit_mb="${FUZZ_RSS_MB:-2048}" \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  >"$log" 2>&1 || status=$?

# Final figures: the last stats line of the fork mode's driver, and what was set aside.
echo "== $binary: $(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)"
echo "   corpus: $(find "$out/corpus" -type f | wc -l) inputs"
grep -E '^(stat::|INFO: exiting|INFO: fuzzed)' "$log" | tail -n 8 || true
slow=$(find "$out/artifacts" -type f \( -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
if [ -n "$slow" ]; then
  echo "slow or memory-hungry inputs (no findings; for the speed work):"
  for f in $slow; do echo "  $f ($(stat -c %s "$f") bytes)"; done
fi
crashes=$(find "$out/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' \) -newer "$seeds" | sort)
if [ "$status" -ne 0 ] || [ -n "$crashes" ]; then
  echo "FINDINGS (exit $status):"
  for f in $crashes; do echo "  $f"; done
  grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|reversal check failed' "$log" | sort | uniq -c | head -20
  exit 1
fi
echo "no findings"
