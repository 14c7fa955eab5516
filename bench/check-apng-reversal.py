#!/usr/bin/python3
"""Checks with Pillow's APNG reader that OUT is SRC played backwards: every
composed frame exact (fully transparent pixels taken as one), the delays
reversed.

usage: bench/check-apng-reversal.py SRC OUT
Prints one line; exits 0 only when every frame and delay matches.
"""
import hashlib
import sys

from PIL import Image, ImageSequence


def frames(path):
    out = []
    with Image.open(path) as im:
        for frame in ImageSequence.Iterator(im):
            rgba = frame.convert("RGBA")
            data = bytearray(rgba.tobytes())
            for i in range(3, len(data), 4):
                if data[i] == 0:
                    data[i - 3:i] = b"\0\0\0"
            out.append((hashlib.sha1(bytes(data)).hexdigest(), frame.info.get("duration")))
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
            print(f"DIFFERENT: frame {i} of the output")
            sys.exit(1)
        if a[1] != b[1]:
            print(f"DIFFERENT: delay of frame {i}: {b[1]} for {a[1]}")
            sys.exit(1)
    print(f"exact: {len(out)} frames")


if __name__ == "__main__":
    main()
