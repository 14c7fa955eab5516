#!/usr/bin/env bash
# The web page's engine against zintaro-cli, byte for byte: reverses GIF,
# APNG and WebP files (the public GIF corpora beside the project when they are
# there, and APNG and WebP files Pillow makes here), as reversals and as
# boomerangs, with the engine's Node build and with zintaro-cli, and runs
# tests/web/engine-node.js's checks of the engine's answers.
#
#   check-web-engine.sh ZINTARO_CLI [ENGINE_JS]
#
# ENGINE_JS: build-web/web/engine/node/zintaro-engine.js unless given
# (scripts/build-web.sh --node builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:?usage: check-web-engine.sh ZINTARO_CLI [ENGINE_JS]}
engine=${2:-build-web/web/engine/node/zintaro-engine.js}

made=$(mktemp -d "${TMPDIR:-/tmp}/zintaro-web-check.XXXXXX")
trap 'rm -rf "$made"' EXIT
pil=tests/support/pil_anim.py
/usr/bin/python3 "$pil" make "$made/parts.png"
/usr/bin/python3 "$pil" make "$made/grey.png" grey
/usr/bin/python3 "$pil" make "$made/colours.png" colours
/usr/bin/python3 "$pil" make-webp "$made/lossless.webp"
/usr/bin/python3 "$pil" make-webp "$made/lossy.webp" lossy

files=("$made"/*)
testdata=../shared/testdata
if [ -d "$testdata" ]; then
  files+=("$testdata"/gif-feature-suite/gifs/*.gif "$testdata"/gif-decoder-suite/*.gif)
else
  echo "check-web-engine: no $testdata; GIFs of the public corpora left out" >&2
fi
node tests/web/engine-node.js "$engine" "$cli" "${files[@]}"
