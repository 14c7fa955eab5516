#!/usr/bin/env bash
# Checks that two builds of zintaro-cli write byte-identical outputs: each
# animation (GIF, PNG, WebP) is reversed, and played as a boomerang, by both,
# and the outputs compared.
# For changes that must not change a byte (moving code, splitting functions).
#
# usage: bench/same-output.sh OLD_CLI NEW_CLI FILE_OR_FOLDER...
#   A folder stands for the animation files under it: *.gif, *.png, *.webp
#   and *.apng. Files either build cannot read are compared by their exit
#   status alone. Prints a line per difference and a total; exits 1 when
#   anything differs.
set -uo pipefail
if [ $# -lt 3 ]; then
  sed -n '6,11p' "$0" >&2
  exit 2
fi
old=$1 new=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/same-output.XXXXXX")
trap 'rm -rf "$work"' EXIT

files=()
for arg in "$@"; do
  if [ -d "$arg" ]; then
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$arg" -type f \( -name '*.gif' -o -name '*.png' -o -name '*.webp' -o -name '*.apng' \) -print0 | sort -z)
  else
    files+=("$arg")
  fi
done

same=0 differ=0 written=0
for f in "${files[@]}"; do
  for mode in reverse boomerang; do
    flags=()
    [ "$mode" = boomerang ] && flags=(--boomerang)
    for build in old new; do
      rm -rf "$work/$build" && mkdir -p "$work/$build"
      cli=$old
      [ "$build" = new ] && cli=$new
      "$cli" -q "${flags[@]}" -d "$work/$build" -- "$f" >/dev/null 2>&1
      echo $? > "$work/$build.status"
    done
    out_old=$(find "$work/old" -type f | head -1)
    out_new=$(find "$work/new" -type f | head -1)
    if ! cmp -s "$work/old.status" "$work/new.status"; then
      echo "differs ($mode): $f: exit $(cat "$work/old.status") before, $(cat "$work/new.status") after"
      differ=$((differ + 1))
    elif [ -n "$out_old" ] && { [ -z "$out_new" ] || ! cmp -s "$out_old" "$out_new"; }; then
      echo "differs ($mode): $f: output bytes"
      differ=$((differ + 1))
    elif [ -z "$out_old" ] && [ -n "$out_new" ]; then
      echo "differs ($mode): $f: only the new build wrote an output"
      differ=$((differ + 1))
    else
      same=$((same + 1))
      [ -n "$out_old" ] && written=$((written + 1))
    fi
  done
done
echo "${#files[@]} files, $((same + differ)) runs: $same the same ($written of them written, byte for byte), $differ different"
[ "$differ" -eq 0 ]
