#!/usr/bin/python3
"""Checks with Pillow's readers that OUT is SRC played backwards, for
animated PNG and WebP (check-reversal.py in ../shared/tools reads GIF only):
every composed frame exact (fully transparent pixels taken as one), the
durations reversed (frames shown alike in a row joined, their durations
added: a writer may lengthen a frame instead of repeating it), and for WebP
the container's alpha flag set when any frame shown has transparency.

usage: bench/check-anim-reversal.py SRC OUT    (run with the system's python3)
Prints one line; exits 0 only when OUT is exact.
"""
import sys

import numpy as np
from PIL import Image


def frames(path):
    out = []
    with Image.open(path) as im:
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            a = np.array(im.convert("RGBA"))
            a[a[..., 3] == 0] = 0
            d = im.info.get("duration") or 0
            if out and np.array_equal(out[-1][0], a):
                out[-1][1] += d
            else:
                out.append([a, d])
    return out


def webp_alpha_flag(path):
    with open(path, "rb") as f:
        b = f.read(32)
    return b[12:16] == b"VP8X" and bool(b[20] & 0x10)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    src, out = frames(sys.argv[1]), frames(sys.argv[2])
    rev = src[::-1]
    problems = []
    if len(rev) != len(out):
        problems.append("%d frames shown, %d expected" % (len(out), len(rev)))
    for i, (a, b) in enumerate(zip(out, rev)):
        if a[0].shape != b[0].shape or not np.array_equal(a[0], b[0]):
            far = "" if a[0].shape != b[0].shape else " (channels up to %d apart)" % np.abs(
                a[0].astype(int) - b[0].astype(int)).max()
            problems.append("frame %d differs%s" % (i, far))
            break
        if a[1] != b[1]:
            problems.append("frame %d lasts %s ms, not %s" % (i, a[1], b[1]))
            break
    with open(sys.argv[2], "rb") as f:
        is_webp = f.read(12)[8:12] == b"WEBP"
    if is_webp and any((f[0][..., 3] < 255).any() for f in out) and not webp_alpha_flag(sys.argv[2]):
        problems.append("transparent frames without the alpha flag")
    print("%s: %s" % (sys.argv[2], "exact, %d frames" % len(out) if not problems else "; ".join(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
