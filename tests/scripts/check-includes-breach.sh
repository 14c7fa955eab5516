#!/usr/bin/env bash
# The include check fails on a breach: a copy of the tree's sources with one
# include planted where the table forbids it (the engine's host interface
# reaching the GIF decoder, which would hand it to the window) must be
# refused, naming the chain, while the copy as it is passes.
set -euo pipefail
root=${1:?usage: check-includes-breach.sh SOURCE_ROOT}
copy=$(mktemp -d "${TMPDIR:-/tmp}/check-includes.XXXXXX")
trap 'rm -rf "$copy"' EXIT
(cd "$root" && find . -path './build*' -prune -o -path ./.git -prune -o \
  \( -name '*.h' -o -name '*.cpp' -o -name part-dependencies.txt -o -name check-includes.py \) -print0 |
  tar --null -T - -cf -) | tar -xf - -C "$copy"
python3 "$copy/scripts/check-includes.py" "$copy" >/dev/null
sed -i 's|^#pragma once|#pragma once\n#include "imaging/gifread/GifDecoder.h"|' "$copy/reverse/ReverseHost.h"
if out=$(python3 "$copy/scripts/check-includes.py" "$copy" 2>&1); then
  echo "the planted include was not found:" >&2
  echo "$out" >&2
  exit 1
fi
chain='ui/FileList.h: ui may not use imaging/gifread: ui/FileList.h -> reverse/ReverseHost.h -> imaging/gifread/GifDecoder.h'
if ! grep -qxF "$chain" <<<"$out"; then
  echo "the breach was refused without the chain that reached it:" >&2
  echo "$out" >&2
  exit 1
fi
echo "planted breach refused"
