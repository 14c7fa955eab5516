"""Pillow as a second opinion on animated PNG (run with /usr/bin/python3).

  pil_anim.py make OUT [grey|colours]
                         writes a small APNG with Pillow's own writer: partly
                         transparent frames, every dispose and blend operation;
                         or opaque frames of sixteen grey levels, or of more
                         than 256 colours
  pil_anim.py make-webp OUT [lossy]
                         writes a small animated WebP with Pillow (libwebp's
                         animation encoder), lossless unless lossy is given
  pil_anim.py frames F   prints one line per frame as Pillow composes it:
                         a digest of its RGBA pixels (fully transparent pixels
                         count as equal whatever their colour) and its duration
"""
import hashlib
import sys

from PIL import Image, PngImagePlugin


def make(out, kind=""):
    if kind:
        make_opaque(out, kind)
        return
    frames = []
    for i in range(7):
        im = Image.new("RGBA", (12, 9), (0, 0, 0, 0))
        for x in range(12):
            for y in range(9):
                if (x + y + i) % 4 == 0:
                    im.putpixel((x, y), (40 * i % 256, 20 * x, 25 * y, 255))
                elif (x * y + i) % 5 == 0:
                    im.putpixel((x, y), (200, 30 * i % 256, 90, 128))
        frames.append(im)
    # Blending over only where Pillow's writer keeps pixels opaque or clear
    # would be exact in every reader; blend-over frames here are opaque.
    opaque = Image.new("RGBA", (12, 9), (10, 200, 30, 255))
    frames[3] = opaque
    disposal = [PngImagePlugin.Disposal.OP_NONE, PngImagePlugin.Disposal.OP_BACKGROUND,
                PngImagePlugin.Disposal.OP_PREVIOUS, PngImagePlugin.Disposal.OP_NONE,
                PngImagePlugin.Disposal.OP_PREVIOUS, PngImagePlugin.Disposal.OP_BACKGROUND,
                PngImagePlugin.Disposal.OP_NONE]
    blend = [PngImagePlugin.Blend.OP_SOURCE] * 7
    blend[3] = PngImagePlugin.Blend.OP_OVER
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=[30, 40, 50, 60, 70, 80, 90],
                   loop=0, disposal=disposal, blend=blend)


def make_opaque(out, kind):
    frames = []
    for i in range(6):
        im = Image.new("L" if kind == "grey" else "RGB", (20, 15))
        for x in range(20):
            for y in range(15):
                if kind == "grey":
                    im.putpixel((x, y), 17 * ((x * y + i * (x < 10)) % 16))
                else:
                    im.putpixel((x, y), (12 * x + i * (y < 5), 17 * y, 3 * x * y % 256))
        frames.append(im)
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=[40, 50, 60, 70, 80, 90], loop=0)


def make_webp(out, lossy=""):
    frames = []
    for i in range(9):
        im = Image.new("RGBA", (16, 10), (0, 0, 0, 0))
        for x in range(16):
            for y in range(10):
                if (x + 2 * y + i) % 3 == 0:
                    im.putpixel((x, y), (25 * i % 256, 15 * x, 20 * y, 255 if (x + i) % 4 else 100))
        frames.append(im)
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=[20 + 10 * i for i in range(9)],
                   loop=0, lossless=not lossy, quality=60)


def frames(path):
    with Image.open(path) as im:
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            rgba = im.convert("RGBA")
            data = bytearray(rgba.tobytes())
            for k in range(0, len(data), 4):
                if data[k + 3] == 0:
                    data[k:k + 4] = b"\0\0\0\0"
            print(hashlib.sha1(data).hexdigest(), im.info.get("duration"))


if __name__ == "__main__":
    {"make": make, "make-webp": make_webp, "frames": frames}[sys.argv[1]](*sys.argv[2:])
