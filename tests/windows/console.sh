#!/usr/bin/env bash
# What a Windows user meets first, checked under wine against the Linux build:
#   console.sh LINUX_CLI WINDOWS_CLI_EXE
# - a GIF named in three scripts inside a folder whose full path is longer
#   than 260 characters, given by its full Windows path, is reversed beside
#   itself into the bytes the Linux program writes;
# - "-" reads standard input from a pipe and writes the result to a pipe;
# - the exit codes are those of Linux: 0 done, 1 a file failed, 2 a usage
#   mistake.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
linux_cli=$(realpath "$1")
windows_cli=$(realpath "$2")
wine_run="$root/scripts/wine-run.sh"
# Names reach the program as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "console: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "console: ok: $*"; }

# A small animated GIF of our own: three frames of changing colours.
/usr/bin/python3 - "$work/source.gif" <<'PY'
import sys
from PIL import Image
frames = [Image.new("P", (12, 8), k) for k in range(3)]
for k, f in enumerate(frames):
    f.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255] + [0] * 756)
    f.putpixel((k, k), (k + 1) % 3)
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=[70, 120, 40], loop=0)
PY
"$linux_cli" -d "$work" "$work/source.gif" >/dev/null 2>&1
expected="$work/Reverse-source.gif"

# 1. Non-ASCII name, folder path past 260 characters.
long="$work"
for part in "Ordner-mit-einem-recht-langen-Namen-für-Pfade-über-260-Zeichen" \
            "папка-с-длинным-именем-чтобы-путь-был-длиннее-обычного-предела" \
            "長いフォルダー名の例-長いフォルダー名の例-長いフォルダー名の例" \
            "another-folder-with-a-long-name-to-pass-the-old-limit-of-MAX_PATH" \
            "one-more-folder-level-so-the-whole-path-is-well-past-MAX_PATH"; do
  long="$long/$part"
done
mkdir -p "$long"
name="Жар-птица-火の鳥-Phénix.gif"
cp "$work/source.gif" "$long/$name"
# Wine shows the root of the Linux file system as drive Z:.
windows_path="Z:${long//\//\\}\\$name"
length=$(printf '%s' "$windows_path" | wc -m)
set +e
"$wine_run" "$windows_cli" "$windows_path" >"$work/long.log" 2>&1
code=$?
set -e
if [ "$code" = 0 ] && cmp -s "$long/Reverse-$name" "$expected"; then
  pass "reversed '$name' in a folder path of $length characters, the Linux bytes"
else
  fail "long path ($length characters): exit $code, output $(ls "$long" | tr '\n' ' ')"
  grep '^zintaro-cli:' "$work/long.log" >&2 || true
fi

# 2. Standard input from a pipe, standard output into a pipe.
set +e
cat "$work/source.gif" | "$wine_run" "$windows_cli" - 2>"$work/pipe.log" | cat >"$work/piped.gif"
codes=("${PIPESTATUS[@]}")
set -e
if [ "${codes[1]}" = 0 ] && cmp -s "$work/piped.gif" "$expected"; then
  pass "'-' read from a pipe and written to a pipe, the Linux bytes"
else
  fail "pipe: exit ${codes[1]}, $(stat -c %s "$work/piped.gif") bytes out"
  grep '^zintaro-cli:' "$work/pipe.log" >&2 || true
fi

# 3. Exit codes as on Linux: a good file, a missing one, a wrong option.
cp "$work/source.gif" "$work/good.gif"
printf 'not a picture' >"$work/bad.gif"
cd "$work"
for run in "0:good.gif" "1:missing.gif" "1:bad.gif" "2:--no-such-option good.gif"; do
  want=${run%%:*}
  read -r -a arguments <<<"${run#*:}"
  set +e
  "$linux_cli" -d "$work" "${arguments[@]}" >/dev/null 2>&1
  linux_code=$?
  "$wine_run" "$windows_cli" -d . "${arguments[@]}" >/dev/null 2>&1
  windows_code=$?
  set -e
  if [ "$linux_code" = "$want" ] && [ "$windows_code" = "$want" ]; then
    pass "exit $want for '${run#*:}' on both"
  else
    fail "'${run#*:}': exit $linux_code on Linux, $windows_code on Windows, $want wanted"
  fi
done

if [ $failures -ne 0 ]; then
  echo "console: $failures failed" >&2
  exit 1
fi
echo "console: all passed"
