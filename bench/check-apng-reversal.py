#!/usr/bin/python3
"""Checks with Pillow's APNG reader that OUT is SRC played backwards: every
composed frame exact (fully transparent pixels taken as one), the delays
reversed.

usage: bench/check-apng-reversal.py SRC OUT
Prints one line; exits 0 only when every frame and delay matches.
"""
import hashlib
import sys

from PIL import Image, ImageChops, ImageSequence

# Frames up to this many pixels are kept, to say how far apart two are.
KEPT_PIXELS = 1 << 22


def frames(path):
    out = []
    with Image.open(path) as im:
        for frame in ImageSequence.Iterator(im):
            rgba = frame.convert("RGBA")
            if rgba.getextrema()[3][0] == 0:
                # Fully transparent pixels are one: their colour is cleared.
                clear = rgba.getchannel("A").point(lambda a: 255 if a == 0 else 0)
                rgba.paste((0, 0, 0, 0), mask=clear)
            data = rgba.tobytes()
            kept = rgba if rgba.width * rgba.height <= KEPT_PIXELS else None
            out.append((hashlib.sha1(data).hexdigest(), frame.info.get("duration") or 0, kept))
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    src, out = frames(sys.argv[1]), frames(sys.argv[2])
    if len(src) != len(out):
        print(f"DIFFERENT: {len(src)} frames, {len(out)} written")
        sys.exit(1)
    for i, (a, b) in enumerate(zip(reversed(src), out)):
        if a[0] != b[0]:
            error = ""
            if a[2] is not None and b[2] is not None:
                error = f" (channels up to {max(e[1] for e in ImageChops.difference(a[2], b[2]).getextrema())} apart)"
            print(f"DIFFERENT: frame {i} of the output{error}")
            sys.exit(1)
        if a[1] != b[1]:
            print(f"DIFFERENT: delay of frame {i}: {b[1]} for {a[1]}")
            sys.exit(1)
    print(f"exact: {len(out)} frames")


if __name__ == "__main__":
    main()
