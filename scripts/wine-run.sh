#!/usr/bin/env bash
# Runs a Windows program under wine: wine-run.sh program.exe [arguments...]
# The wine prefix is made once in the cache folder (ZINTARO_WINEPREFIX or
# .../zintaro/wine-x64), wine says nothing of its own, and the program's exit
# code is this script's.
set -euo pipefail
cache=${ZINTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zintaro}
export WINEPREFIX=${ZINTARO_WINEPREFIX:-$cache/wine-x64}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer offered when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Made once, by one process: ctest starts several at a time.
if [ ! -f "$WINEPREFIX/.made" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.made" ]; then
      rm -rf "$WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
      touch "$WINEPREFIX/.made"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
