#!/usr/bin/python3
"""Makes animated WebP files of shapes that matter to the WebP road, with
Pillow (libwebp's animation encoder, lossless unless said):

usage: bench/make-webp-shapes.py OUTDIR [--huge]

  movingbox-400x300-50f.webp     a box moving over a flat colour
  fade-alpha-200x200-30f.webp    partly transparent rings that come and go
  sprites-256x256-40f.webp       small opaque sprites over a transparent canvas
  noise-lossy-320x240-20f.webp   noise patches, lossy at quality 75
  --huge: huge-8192x8192-3f.webp three 8192 x 8192 frames: a flat colour, a
          gradient, a small square moved (the working-memory shape)
  --mandelbrot (with ffmpeg, lossless as bench/make-anim-corpus.sh writes):
          mandelbrot-320x240-60f.webp     ffmpeg's Mandelbrot zoom, 60
                                          frames of many colours
          mandelbrot-gif-320x240-60f.webp the same through palettegen and
                                          paletteuse: 256 colours, dithered
          mandelbrot-320x240-10f.webp     its first 10 frames
          mandelbrot-160x120-50f.webp     a smaller zoom, 50 frames at 25 fps

Run with the system's python3 (Debian's python3-pil and python3-numpy).
"""
import os, subprocess, sys
import numpy as np
from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

def save(name, frames, durations, lossless=True, quality=75):
    path = os.path.join(out, name)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=durations, loop=0,
                   lossless=lossless, quality=quality, method=4)
    print(path, os.path.getsize(path))

rng = np.random.default_rng(1)

frames = []
for i in range(50):
    a = np.zeros((300, 400, 4), np.uint8); a[...] = (30, 60, 200, 255)
    x = 7 * i % 360; a[50:90, x:x + 40] = (220, 20, 20, 255)
    frames.append(Image.fromarray(a, 'RGBA'))
save('movingbox-400x300-50f.webp', frames, [40 + (i % 3) * 10 for i in range(50)])

frames = []
yy, xx = np.mgrid[0:200, 0:200]
r = np.hypot(yy - 100, xx - 100)
for i in range(30):
    a = np.zeros((200, 200, 4), np.uint8)
    ring = (np.abs(r - 3 * i) < 12)
    a[ring] = (250, 200, 0, 0)
    a[..., 3] = np.where(ring, (255 * np.clip(1 - np.abs(r - 3 * i) / 12, 0, 1)).astype(np.uint8), 0)
    frames.append(Image.fromarray(a, 'RGBA'))
save('fade-alpha-200x200-30f.webp', frames, [33] * 30)

frames = []
for i in range(40):
    a = np.zeros((256, 256, 4), np.uint8)
    for k in range(5):
        x = (13 * i + 40 * k) % 240; y = (7 * i + 50 * k) % 240
        a[y:y + 16, x:x + 16] = (40 * k, 255 - 40 * k, 128, 255)
    frames.append(Image.fromarray(a, 'RGBA'))
save('sprites-256x256-40f.webp', frames, [50] * 40)

frames = []
base = rng.integers(0, 256, (240, 320, 4), dtype=np.uint8); base[..., 3] = 255
for i in range(20):
    a = base.copy()
    y = 10 * i % 200; a[y:y + 40, 40:200, :3] = rng.integers(0, 256, (40, 160, 3), dtype=np.uint8)
    base = a
    frames.append(Image.fromarray(a, 'RGBA'))
save('noise-lossy-320x240-20f.webp', frames, [100] * 20, lossless=False, quality=75)

if '--huge' in sys.argv:
    n = 8192
    flat = np.zeros((n, n, 4), np.uint8); flat[...] = (10, 120, 200, 255)
    g = np.zeros((n, n, 4), np.uint8)
    g[..., 0] = (np.arange(n) * 255 // (n - 1)).astype(np.uint8)[None, :]
    g[..., 1] = (np.arange(n) * 255 // (n - 1)).astype(np.uint8)[:, None]
    g[..., 2] = 90; g[..., 3] = 255
    sq = g.copy(); sq[4000:4064, 4000:4064] = (255, 255, 255, 255)
    save('huge-8192x8192-3f.webp', [Image.fromarray(x, 'RGBA') for x in (flat, g, sq)], [100, 100, 100])

if '--mandelbrot' in sys.argv:
    webp = ['-c:v', 'libwebp_anim', '-lossless', '1', '-compression_level', '1', '-loop', '0', '-f', 'webp']
    for name, source, graph in (
            ('mandelbrot-320x240-60f.webp', 's=320x240:rate=20', 'trim=end_frame=60'),
            ('mandelbrot-gif-320x240-60f.webp', 's=320x240:rate=20',
             'trim=end_frame=60,split[a][b];[a]palettegen[p];[b][p]paletteuse'),
            ('mandelbrot-320x240-10f.webp', 's=320x240:rate=20', 'trim=end_frame=10'),
            ('mandelbrot-160x120-50f.webp', 's=160x120:rate=25', 'trim=end_frame=50')):
        path = os.path.join(out, name)
        subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
                        'mandelbrot=' + source, '-filter_complex', graph] + webp + [path], check=True)
        print(path, os.path.getsize(path))
