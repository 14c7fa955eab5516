#!/usr/bin/python3
"""Checks that OUT (a WebP) is SRC (a WebP) played backwards, as Pillow
shows them (every frame composed, fully transparent pixels normalised,
frames shown alike in a row joined with their durations added), and that
the container's alpha flag is set when any frame shown has transparency.

usage: bench/check-webp-reversal.py SRC OUT    (run with the system's python3)
Prints one line; exit 0 when OUT is exact.
"""
import struct, sys
import numpy as np
from PIL import Image

def frames(path):
    im = Image.open(path)
    out = []
    for i in range(getattr(im, 'n_frames', 1)):
        im.seek(i)
        a = np.array(im.convert('RGBA'))
        a[a[..., 3] == 0] = 0
        d = im.info.get('duration', 0)
        if out and np.array_equal(out[-1][0], a):
            out[-1][1] += d
        else:
            out.append([a, d])
    return out

def alpha_flag(path):
    b = open(path, 'rb').read(32)
    return b[12:16] == b'VP8X' and bool(b[20] & 0x10)

src, out = frames(sys.argv[1]), frames(sys.argv[2])
rev = src[::-1]
problems = []
if len(rev) != len(out):
    problems.append('%d frames shown, %d expected' % (len(out), len(rev)))
for i, (a, b) in enumerate(zip(out, rev)):
    if a[0].shape != b[0].shape or not np.array_equal(a[0], b[0]):
        problems.append('frame %d differs' % i); break
    if a[1] != b[1]:
        problems.append('frame %d lasts %d ms, not %d' % (i, a[1], b[1])); break
if any((f[0][..., 3] < 255).any() for f in out) and not alpha_flag(sys.argv[2]):
    problems.append('transparent frames without the alpha flag')
print('%s: %s' % (sys.argv[2], 'exact, %d frames' % len(out) if not problems else '; '.join(problems)))
sys.exit(1 if problems else 0)
