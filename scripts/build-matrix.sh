#!/usr/bin/env bash
# Builds the programs in every build type users pick, with g++ and with clang,
# warnings as errors, each in its own folder under build-matrix/:
#
#   scripts/build-matrix.sh [TESTS]
#
# TESTS=ON also builds the tests in each (slower). Prints one line per build
# and exits non-zero when any of them failed; each build's log stays in
# build-matrix/<compiler>-<type>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
tests=${1:-OFF}
scripts/setup.sh >/dev/null || exit 1
if ! command -v clang++ >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends clang || exit 1
fi
mkdir -p build-matrix
failed=0
for compiler in g++ clang++; do
  cc=gcc; [ "$compiler" = clang++ ] && cc=clang
  for type in Release RelWithDebInfo Debug MinSizeRel; do
    dir=build-matrix/$cc-$type
    start=$(date +%s)
    if CC=$cc CXX=$compiler scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE="$type" -DZINTARO_WERROR=ON \
         -DZINTARO_BUILD_TESTS="$tests" >"$dir.log" 2>&1; then
      result=ok
    else
      result=FAILED; failed=1
    fi
    echo "$($compiler --version | head -1) $type: $result ($(( $(date +%s) - start )) s)"
  done
done
exit $failed
