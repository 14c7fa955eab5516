#!/usr/bin/env bash
# The Windows program gives the Linux program's bytes:
#   same-bytes.sh LINUX_CLI WINDOWS_CLI_EXE
# Every GIF of ../shared/testdata (when it is there) and a set of animated
# PNG and WebP files made here are reversed, and made boomerangs, by both
# programs (the .exe under wine, scripts/wine-run.sh); every output must have
# the same bytes, and each run the same exit code. Each program runs once per
# order with all the files (-d), so wine starts twice.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
linux_cli=$(realpath "$1")
windows_cli=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

# The corpora's GIFs, named by their folder (names repeat across suites).
testdata="$root/../shared/testdata"
if [ -d "$testdata" ]; then
  while IFS= read -r -d '' gif; do
    name=${gif#"$testdata"/}
    cp "$gif" "$work/in/${name//\//_}"
  done < <(find "$testdata" -name '*.gif' -type f -print0)
else
  echo "same-bytes: $testdata is absent: its GIFs are skipped" >&2
fi
gifs=$(find "$work/in" -name '*.gif' | wc -l)

# Animated PNG and WebP made with Pillow: sizes, delays, transparency,
# disposal and blending, lossless and lossy, a still picture.
# Debian's Python, which has Pillow (python3-pil, scripts/setup.sh).
/usr/bin/python3 - "$work/in" <<'PY'
import random, sys
from PIL import Image
out = sys.argv[1]
rng = random.Random(7)

def frames(count, size, mode, alpha):
    pictures = []
    for k in range(count):
        picture = Image.new(mode, size, (0, 0, 0, 0) if mode == "RGBA" else (20 * k, 40, 90))
        pixels = picture.load()
        for _ in range(size[0] * size[1] // 3):
            x, y = rng.randrange(size[0]), rng.randrange(size[1])
            colour = (rng.randrange(256), rng.randrange(256), (k * 37) % 256)
            pixels[x, y] = colour + ((rng.choice([0, 128, 255]) if alpha else 255),) if mode == "RGBA" else colour
        pictures.append(picture)
    return pictures

def save(name, pictures, **options):
    pictures[0].save(f"{out}/{name}", save_all=len(pictures) > 1, append_images=pictures[1:], **options)

save("apng-rgba.png", frames(5, (23, 17), "RGBA", True), duration=[40, 70, 100, 20, 250], loop=0)
save("apng-rgb-dispose.png", frames(4, (31, 9), "RGB", False), duration=90, loop=3, disposal=[0, 1, 2, 0])
save("apng-blend.png", frames(3, (16, 16), "RGBA", True), duration=50, loop=0, blend=[0, 1, 1], disposal=2)
save("apng-palette.png", [p.convert("P", palette=Image.ADAPTIVE, colors=16) for p in frames(4, (20, 12), "RGB", False)], duration=60, loop=0)
save("webp-lossless.webp", frames(5, (21, 19), "RGBA", True), duration=[30, 60, 90, 120, 150], loop=0, lossless=True)
save("webp-lossy.webp", frames(4, (40, 24), "RGB", False), duration=80, loop=2, quality=60)
save("webp-lossy-alpha.webp", frames(3, (18, 30), "RGBA", True), duration=100, loop=0, quality=75)
save("still.webp", frames(1, (9, 9), "RGBA", True), lossless=True)
PY
count=$(find "$work/in" -type f | wc -l)

# Both programs on the same files, from inside the folder (relative names,
# which wine takes as they are), once per order.
cd "$work"
mapfile -t inputs < <(cd "$work" && find in -type f | sort)
status=0
for order in reverse boomerang; do
  order_status=0
  options=()
  [ "$order" = boomerang ] && options=(--boomerang)
  mkdir -p "linux-$order" "windows-$order"
  set +e
  "$linux_cli" "${options[@]}" -d "linux-$order" -- "${inputs[@]}" >"linux-$order.log" 2>&1
  linux_exit=$?
  "$root/scripts/wine-run.sh" "$windows_cli" "${options[@]}" -d "windows-$order" -- "${inputs[@]}" \
    >"windows-$order.log" 2>&1
  windows_exit=$?
  set -e
  if [ "$linux_exit" != "$windows_exit" ]; then
    echo "same-bytes: $order: exit $linux_exit on Linux, $windows_exit on Windows" >&2
    order_status=1
  fi
  outputs=$(find "linux-$order" -type f | wc -l)
  if [ "$outputs" -eq 0 ]; then
    echo "same-bytes: $order: no output at all" >&2
    order_status=1
  fi
  # The same names on both sides, then the same bytes.
  if ! diff <(cd "linux-$order" && ls) <(cd "windows-$order" && ls) >"names-$order.txt"; then
    echo "same-bytes: $order: outputs only on one side (< Linux, > Windows):" >&2
    head -n 20 "names-$order.txt" >&2
    order_status=1
  fi
  for out in "linux-$order"/*; do
    name=$(basename "$out")
    [ -f "windows-$order/$name" ] || continue
    if ! cmp -s "$out" "windows-$order/$name"; then
      echo "same-bytes: $order: $name differs" >&2
      order_status=1
    fi
  done
  if [ $order_status != 0 ]; then
    grep '^zintaro-cli:' "windows-$order.log" | sed 's/^/  windows: /' | head -n 20 >&2
    status=1
  fi
  echo "same-bytes: $order: $outputs outputs of $count files ($gifs GIF), exit $linux_exit on Linux," \
    "$windows_exit on Windows: $([ $order_status = 0 ] && echo same bytes || echo DIFFERENT)"
done
exit $status
