#!/usr/bin/python3
"""Makes animated PNGs for the APNG road's measurements and byte-for-byte
comparisons, with Pillow:

usage: bench/make-apng-cases.py OUTDIR [--big]

  small-*.png     small animations of every form the source reads: RGBA with
                  partial transparency, palettes, grey, each dispose and blend
                  operation, interlaced frames (stills, and an animation
                  spliced from ImageMagick's frames)
  big-8192.png    (--big) three 8192 x 8192 frames: a flat colour, a
                  gradient, a square moved on the gradient; under 1 MB,
                  about 0.8 GB of canvases to compose
  big-previous-4096.png (--big) three 4096 x 4096 frames disposed of to the
                  previous picture and blended over

Nothing it makes belongs in the repository.
"""
import os
import random
import struct
import sys
import zlib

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
    interlaced_animation(outdir)


def chunks(data):
    at = 8
    while at + 12 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def interlaced_animation(outdir):
    """Three interlaced RGBA frames (ImageMagick's encoder, spliced into an
    APNG): whole, blended over (opaque and clear pixels only), a region."""
    rnd = random.Random(3)
    w, h = 37, 29
    pictures = []
    for i, (size, clear) in enumerate((((w, h), False), ((w, h), True), ((20, 11), False))):
        im = Image.new("RGBA", size)
        im.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256),
                     0 if clear and rnd.random() < 0.5 else 255) for _ in range(size[0] * size[1])])
        plain = os.path.join(outdir, f".frame{i}.png")
        im.save(plain)
        laced = plain + ".laced.png"
        if os.system(f"convert {plain} -define png:color-type=6 -interlace PNG {laced} 2>/dev/null") != 0:
            return
        data = open(laced, "rb").read()
        os.remove(plain)
        os.remove(laced)
        header = next(body for kind, body in chunks(data) if kind == b"IHDR")
        if header[12] != 1 or header[9] != 6:
            print("ImageMagick wrote no interlaced RGBA frame", file=sys.stderr)
            return
        pictures.append((size, b"".join(body for kind, body in chunks(data) if kind == b"IDAT")))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 1))
    out += chunk(b"acTL", struct.pack(">II", 3, 0))
    sequence = 0
    for i, ((fw, fh), data) in enumerate(pictures):
        x, y = (10, 9) if i == 2 else (0, 0)
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, fw, fh, x, y, 1, 10, 0, 1 if i == 1 else 0))
        sequence += 1
        if i == 0:
            out += chunk(b"IDAT", data)
        else:
            out += chunk(b"fdAT", struct.pack(">I", sequence) + data)
            sequence += 1
    out += chunk(b"IEND", b"")
    open(os.path.join(outdir, "small-interlaced-anim.png"), "wb").write(out)


def big(outdir):
    side = 8192
    flat = Image.new("RGB", (side, side), (40, 90, 200))
    ramp = Image.linear_gradient("L").resize((side, side))
    gradient = Image.merge("RGB", (ramp, ramp.transpose(Image.Transpose.ROTATE_90), Image.new("L", (side, side), 128)))
    moved = gradient.copy()
    ImageDraw.Draw(moved).rectangle([side // 4, side // 4, side // 2, side // 2], fill=(255, 255, 0))
    save(os.path.join(outdir, "big-8192.png"), [flat, gradient, moved], duration=100)
    # Whole-canvas frames disposed of to the previous picture, blended over.
    side = 4096
    frames = []
    for i, colour in enumerate([(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 255)]):
        im = Image.new("RGBA", (side, side), colour)
        ImageDraw.Draw(im).rectangle([i * 100, i * 100, side - 1 - i * 50, side - 1 - i * 70],
                                     fill=(i * 60, 200, 30, 200 if i == 1 else 255))
        frames.append(im)
    save(os.path.join(outdir, "big-previous-4096.png"), frames, duration=80, disposal=2, blend=1)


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
