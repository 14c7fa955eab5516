#!/usr/bin/env python3
"""Makes the files the memory and temporary-disk measurements use:

  huge-8192-3f.webp   three 8192 x 8192 frames (plain colours: a few KB)
  huge-8192-3f.png    the same three frames as an animated PNG
  spill-bomb.webp     one 4096 x 4096 frame of lossy noise (which LZ4 barely
                      packs once decoded), then 400 frames of 16 x 16

usage: bench/make-memory-corpus.py OUTDIR

Needs Pillow (python3-pil) and libwebp's cwebp and webpmux. Nothing it
makes belongs in the repository.
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image


def huge(out):
    size = 8192
    frames = []
    for i, colour in enumerate([(200, 30, 30, 255), (30, 200, 30, 255), (30, 30, 200, 128)]):
        im = Image.new("RGBA", (size, size), colour)
        # A band that moves, so no two frames are alike.
        im.paste((255, 255, 255, 255), (0, i * 1024, size, i * 1024 + 512))
        frames.append(im)
    webp = os.path.join(out, "huge-8192-3f.webp")
    if not os.path.exists(webp):
        frames[0].save(webp, save_all=True, append_images=frames[1:], duration=100, loop=0,
                       lossless=True, method=0)
    png = os.path.join(out, "huge-8192-3f.png")
    if not os.path.exists(png):
        frames[0].save(png, save_all=True, append_images=frames[1:], duration=100, loop=0,
                       compress_level=1)


def spill_bomb(out):
    target = os.path.join(out, "spill-bomb.webp")
    if os.path.exists(target):
        return
    with tempfile.TemporaryDirectory() as work:
        noise = Image.frombytes("RGB", (4096, 4096), os.urandom(4096 * 4096 * 3))
        noise.save(os.path.join(work, "noise.png"), compress_level=0)
        subprocess.run(["cwebp", "-quiet", "-q", "5", os.path.join(work, "noise.png"),
                        "-o", os.path.join(work, "noise.webp")], check=True)
        tiles = []
        for k in range(4):
            tile = Image.new("RGB", (16, 16), (k * 60, 255 - k * 60, 128))
            tile.save(os.path.join(work, f"t{k}.png"))
            subprocess.run(["cwebp", "-quiet", "-lossless", os.path.join(work, f"t{k}.png"),
                            "-o", os.path.join(work, f"t{k}.webp")], check=True)
            tiles.append(os.path.join(work, f"t{k}.webp"))
        args = ["webpmux", "-frame", os.path.join(work, "noise.webp"), "+100+0+0+0-b"]
        for i in range(400):
            x = (i * 32) % 4096
            y = ((i * 32) // 4096) * 32
            args += ["-frame", tiles[i % 4], f"+40+{x}+{y}+0-b"]
        args += ["-loop", "0", "-o", target + ".part"]
        subprocess.run(args, check=True)
        os.replace(target + ".part", target)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/make-memory-corpus.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    huge(out)
    spill_bomb(out)


if __name__ == "__main__":
    main()
