#!/usr/bin/python3
"""Makes animated PNGs for the APNG road's measurements and byte-for-byte
comparisons, with Pillow:

usage: bench/make-apng-cases.py OUTDIR [--big]

  small-*.png     small animations of every form the source reads: RGBA with
                  partial transparency, palettes, grey, each dispose and blend
                  operation, interlaced frames (a still PNG)
  big-8192.png    (--big) three 8192 x 8192 frames: a flat colour, a
                  gradient, a square moved on the gradient; under 1 MB,
                  about 0.8 GB of canvases to compose

Nothing it makes belongs in the repository.
"""
import os
import random
import sys

from PIL import Image, ImageDraw


def frames_rgba(w, h, n, seed):
    rnd = random.Random(seed)
    out = []
    base = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    for i in range(n):
        im = base.copy()
        d = ImageDraw.Draw(im)
        for _ in range(3):
            x, y = rnd.randrange(w), rnd.randrange(h)
            d.rectangle([x, y, x + rnd.randrange(1, w // 2), y + rnd.randrange(1, h // 2)],
                        fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), rnd.choice([0, 128, 255])))
        out.append(im)
        if i % 3 == 0:
            base = im
    return out


def save(path, frames, **options):
    frames[0].save(path, save_all=True, append_images=frames[1:], loop=0, **options)


def small(outdir):
    for disposal in (0, 1, 2):
        for blend in (0, 1):
            save(os.path.join(outdir, f"small-rgba-d{disposal}-b{blend}.png"), frames_rgba(60, 40, 12, disposal * 2 + blend),
                 duration=[30 + 10 * i for i in range(12)], disposal=disposal, blend=blend)
    save(os.path.join(outdir, "small-palette.png"), [f.convert("RGB").convert("P") for f in frames_rgba(50, 50, 10, 9)],
         duration=70)
    save(os.path.join(outdir, "small-grey.png"), [f.convert("L") for f in frames_rgba(50, 30, 8, 4)], duration=40)
    save(os.path.join(outdir, "small-rgb.png"), [f.convert("RGB") for f in frames_rgba(64, 64, 9, 5)], duration=50,
         default_image=False)
    noise = Image.effect_noise((80, 60), 60).convert("RGB")
    # Pillow does not write interlaced PNGs; ImageMagick does, when present.
    still = os.path.join(outdir, "small-still.png")
    noise.save(still)
    if os.system(f"convert {still} -interlace PNG {os.path.join(outdir, 'small-still-interlaced.png')} 2>/dev/null") != 0:
        print("no ImageMagick: no interlaced case", file=sys.stderr)


def big(outdir):
    side = 8192
    flat = Image.new("RGB", (side, side), (40, 90, 200))
    ramp = Image.linear_gradient("L").resize((side, side))
    gradient = Image.merge("RGB", (ramp, ramp.transpose(Image.Transpose.ROTATE_90), Image.new("L", (side, side), 128)))
    moved = gradient.copy()
    ImageDraw.Draw(moved).rectangle([side // 4, side // 4, side // 2, side // 2], fill=(255, 255, 0))
    save(os.path.join(outdir, "big-8192.png"), [flat, gradient, moved], duration=100)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    small(outdir)
    if "--big" in sys.argv[2:]:
        big(outdir)


if __name__ == "__main__":
    main()
