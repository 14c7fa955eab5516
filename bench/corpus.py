#!/usr/bin/python3
"""Writes the benchmark GIFs that need a hand-made record layout or Pillow.

Called by make-corpus.sh; every file comes from a fixed seed, so the same
Debian packages give the same bytes.

  corpus.py tiny2x2 OUT            70,000 images of 2 x 2, one global table
  corpus.py hugescreen OUT         65,530 x 255 screen, 200 images of 2 x 2
  corpus.py pixelstorm OUT [COUNT] 8192 x 8192 screen, COUNT (10,000) images
                                   of 1 x 1 pixel
  corpus.py widescreen OUT         65,535 x 1,024 screen, two images of 1 x 1
  corpus.py manycolours OUT        frames of many images, each with its own
                                   local table, composing to > 256 colours
  corpus.py terminal OUT           typing and scrolling text (Pillow, crops)
  corpus.py smallchange OUT        moving pointer on a still desktop (Pillow)
  corpus.py tinybatch DIR COUNT    COUNT small GIFs, 16..40 pixels, 1..12 frames
  corpus.py tinyone DIR COUNT      COUNT one-frame 16 x 16 GIFs
  corpus.py small OUT              one small animated GIF (24 x 24, 8 frames)
  corpus.py check DIR              fails when a GIF under DIR has damaged records
"""
import os
import random
import struct
import sys


# ---------------------------------------------------------------------------
# A small GIF writer: records exactly as asked, LZW as giflib codes it.

def lzw_encode(indices, min_code_size):
    """GIF LZW: clear code first, code width grows as giflib grows it, the
    table is reset with a clear code when it reaches 4,095 entries."""
    clear = 1 << min_code_size
    eoi = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0
    state = {'bits': min_code_size + 1, 'running': eoi + 1}
    state['max1'] = 1 << state['bits']

    def emit(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += state['bits']
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
        if state['running'] >= state['max1'] and code <= 4095 and state['bits'] < 12:
            state['bits'] += 1
            state['max1'] = 1 << state['bits']

    table = {}
    emit(clear)
    cur = indices[0]
    for px in indices[1:]:
        key = (cur << 8) | px
        code = table.get(key)
        if code is not None:
            cur = code
            continue
        emit(cur)
        cur = px
        if state['running'] >= 4095:
            emit(clear)
            state['running'] = eoi + 1
            state['bits'] = min_code_size + 1
            state['max1'] = 1 << state['bits']
            table.clear()
        else:
            table[key] = state['running']
            state['running'] += 1
    emit(cur)
    emit(eoi)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def table_bits(count):
    bits = 1
    while (1 << bits) < count:
        bits += 1
    return bits


def colour_table(colours):
    bits = table_bits(len(colours))
    padded = list(colours) + [(0, 0, 0)] * ((1 << bits) - len(colours))
    return bits, b''.join(bytes(c) for c in padded)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def write_gif(path, width, height, images, global_colours=None, loop=0, background=0):
    """images: dicts with x, y, w, h, pixels (bytes of indices), and optional
    colours (a local table), delay, disposal, transparent."""
    out = bytearray(b'GIF89a')
    flags = 0
    gct = b''
    if global_colours:
        bits, gct = colour_table(global_colours)
        flags = 0x80 | ((bits - 1) << 4) | (bits - 1)
    out += struct.pack('<HHBBB', width, height, flags, background, 0) + gct
    if loop is not None:
        out += b'\x21\xFF\x0BNETSCAPE2.0\x03\x01' + struct.pack('<H', loop) + b'\x00'
    for im in images:
        transparent = im.get('transparent')
        packed = (im.get('disposal', 1) << 2) | (1 if transparent is not None else 0)
        out += b'\x21\xF9\x04' + struct.pack('<BHB', packed, im.get('delay', 0),
                                             transparent or 0) + b'\x00'
        iflags = 0
        lct = b''
        count = len(global_colours) if global_colours else 0
        if im.get('colours'):
            bits, lct = colour_table(im['colours'])
            iflags = 0x80 | (bits - 1)
            count = len(im['colours'])
        out += b'\x2C' + struct.pack('<HHHHB', im['x'], im['y'], im['w'], im['h'], iflags) + lct
        min_code = max(2, table_bits(count))
        out.append(min_code)
        out += sub_blocks(lzw_encode(im['pixels'], min_code))
    out += b'\x3B'
    with open(path, 'wb') as f:
        f.write(out)


def well_formed(path):
    """True when the records run from the header to the trailer with only
    extensions and images between them."""
    with open(path, 'rb') as f:
        b = f.read()
    if b[:6] not in (b'GIF87a', b'GIF89a') or len(b) < 13:
        return False
    p = 13 + (3 * (2 << (b[10] & 7)) if b[10] & 0x80 else 0)
    while p < len(b):
        if b[p] == 0x3B:
            return True
        if b[p] == 0x21:
            q = p + 2
        elif b[p] == 0x2C and p + 10 <= len(b):
            q = p + 10 + (3 * (2 << (b[p + 9] & 7)) if b[p + 9] & 0x80 else 0) + 1
        else:
            return False
        while q < len(b) and b[q]:
            q += 1 + b[q]
        p = q + 1
    return False


# ---------------------------------------------------------------------------
# Hand-made record layouts.

def tiny2x2(path):
    """70,000 frames of 2 x 2: per-file work that does not scale with frames
    shows here. Colours walk a 64-entry table; some frames are transparent."""
    rnd = random.Random(11_2)
    colours = [(r * 85, g * 85, b * 85) for r in range(4) for g in range(4) for b in range(4)]
    images = []
    for i in range(70_000):
        pixels = bytes(rnd.randrange(64) for _ in range(4))
        im = {'x': 0, 'y': 0, 'w': 2, 'h': 2, 'pixels': pixels, 'delay': 2 + (i % 3), 'disposal': 1}
        if i % 97 == 5:
            im['transparent'] = pixels[0]
        images.append(im)
    write_gif(path, 2, 2, images, colours)


def hugescreen(path):
    """A 65,530 x 255 screen holding 200 images of 2 x 2: a few kilobytes of
    file whose canvas is 16.7 million pixels."""
    rnd = random.Random(11_7)
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    images = []
    for i in range(200):
        x = rnd.randrange(0, 65_530 - 2)
        y = rnd.randrange(0, 255 - 2)
        pixels = bytes(rnd.randrange(4) for _ in range(4))
        disposal = 2 if i % 10 == 9 else 1
        images.append({'x': x, 'y': y, 'w': 2, 'h': 2, 'pixels': pixels, 'delay': 5, 'disposal': disposal})
    write_gif(path, 65_530, 255, images, colours)


def pixelstorm(path, count=10_000):
    """An 8192 x 8192 screen and COUNT images of 1 x 1 pixel (10,000: about
    230 KB), the most work per byte of input a GIF can ask of a reverser:
    every reversed frame takes a pixel away, which GIF does only by clearing
    a rectangle, so each output frame draws again what is still shown. Each
    image sets one pixel at a random place in one of 16 colours and keeps it;
    every tenth is cleared after it is shown (a blinking pixel); delays of
    2..4 hundredths."""
    rnd = random.Random(11_10)
    colours = [(17 * i, 255 - 17 * i, (97 * i) % 256) for i in range(16)]
    images = []
    for i in range(count):
        images.append({'x': rnd.randrange(8192), 'y': rnd.randrange(8192), 'w': 1, 'h': 1,
                       'pixels': bytes([rnd.randrange(16)]), 'delay': 2 + i % 3,
                       'disposal': 2 if i % 10 == 9 else 1})
    write_gif(path, 8192, 8192, images, colours)


def widescreen(path):
    """A 65,535 x 1,024 screen with two images of 1 x 1 in opposite corners:
    about 90 bytes of file for a canvas of 67 million pixels."""
    images = [{'x': 0, 'y': 0, 'w': 1, 'h': 1, 'pixels': b'\x00', 'delay': 10, 'disposal': 1},
              {'x': 65_534, 'y': 1_023, 'w': 1, 'h': 1, 'pixels': b'\x01', 'delay': 10, 'disposal': 1}]
    write_gif(path, 65_535, 1_024, images, [(255, 0, 0), (0, 0, 255)])


def manycolours(path):
    """320 x 240; the first frame is 12 tiles of 80 x 80 drawn with delay 0,
    each with its own local table of 256 colours (3,072 on the canvas). Then
    40 frames move a small square whose local table differs every time."""
    rnd = random.Random(11_9)
    images = []
    tile = 80
    for t in range(12):
        tx, ty = (t % 4) * tile, (t // 4) * tile
        colours = []
        for c in range(256):
            # Distinct across tiles: tile number in red's high bits, c in the rest.
            colours.append(((t * 20 + (c >> 6) * 5) & 0xFF, (c & 63) * 4, (255 - c) & 0xFF))
        pixels = bytes(((x * 3 + y * 5 + t) & 0xFF) for y in range(tile) for x in range(tile))
        images.append({'x': tx, 'y': ty, 'w': tile, 'h': tile, 'pixels': pixels, 'colours': colours,
                       'delay': 0 if t < 11 else 50, 'disposal': 1})
    for f in range(40):
        size = 16
        x = (f * 7) % (320 - size)
        y = (f * 5) % (240 - size)
        colours = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(64)]
        pixels = bytes(rnd.randrange(64) for _ in range(size * size))
        disposal = 3 if f % 4 == 3 else 1
        images.append({'x': x, 'y': y, 'w': size, 'h': size, 'pixels': pixels, 'colours': colours,
                       'delay': 8, 'disposal': disposal, 'transparent': 0 if f % 2 else None})
    write_gif(path, 320, 240, images, None)


# ---------------------------------------------------------------------------
# Pillow files: full frames in "P" mode with one palette; Pillow crops each
# frame to the rectangle that differs from the previous one.

def pil():
    from PIL import Image, ImageDraw, ImageFont
    return Image, ImageDraw, ImageFont


def save_pillow(path, frames, durations, disposal=1):
    # Pillow's durations are milliseconds; the file keeps hundredths.
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=durations, loop=0,
                   disposal=disposal, optimize=False)


def terminal(path):
    """656 x 424, 80 x 26 characters of DejaVu Sans Mono: commands typed a
    character per frame with a blinking block cursor, answers arriving a few
    lines per frame, the screen scrolling when full."""
    Image, ImageDraw, ImageFont = pil()
    rnd = random.Random(11_6)
    font = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf', 13)
    cols, rows, cw, ch, margin = 80, 26, 8, 16, 8
    width, height = cols * cw + 2 * margin, rows * ch + 2 * margin
    # Palette: background, then 4 inks each with 15 blends toward the background.
    bg = (24, 26, 33)
    inks = [(204, 204, 204), (98, 209, 115), (97, 175, 239), (229, 192, 123)]
    palette = [bg]
    for ink in inks:
        for k in range(1, 16):
            palette.append(tuple(bg[j] + (ink[j] - bg[j]) * k // 15 for j in range(3)))
    pal_img = Image.new('P', (1, 1))
    pal_img.putpalette([v for c in palette for v in c] + [0] * (3 * (256 - len(palette))))

    words = ('build test cmake ninja reverse frame palette canvas writer decoder spill '
             'png temp folder quantize lzw median gifsicle memory bytes run done ok').split()
    commands = ['ls -la', 'git status', 'cmake --build build', 'ctest -R Gif', 'cat notes.txt',
                'grep -rn Frame src', 'make check', 'du -sh *', 'ps aux | head', 'tail -f log']
    lines = []          # (text, ink)
    frames, durations = [], []

    def render(current, show_cursor):
        img = Image.new('RGB', (width, height), bg)
        d = ImageDraw.Draw(img)
        visible = (lines + [current])[-rows:]
        for r, (text, ink) in enumerate(visible):
            if isinstance(text, tuple):  # prompt + command
                prompt, cmd = text
                d.text((margin, margin + r * ch), prompt, font=font, fill=inks[1])
                d.text((margin + len(prompt) * cw, margin + r * ch), cmd, font=font, fill=inks[0])
            else:
                d.text((margin, margin + r * ch), text, font=font, fill=inks[ink])
        if show_cursor:
            r = len(visible) - 1
            t = current[0]
            n = len(t[0]) + len(t[1]) if isinstance(t, tuple) else len(t)
            d.rectangle([margin + n * cw, margin + r * ch + 2, margin + n * cw + cw - 1,
                         margin + r * ch + ch - 1], fill=inks[0])
        return img.quantize(palette=pal_img, dither=Image.Dither.NONE)

    target = 820
    while len(frames) < target:
        cmd = rnd.choice(commands) + ('' if rnd.random() < 0.5 else ' ' + rnd.choice(words))
        prompt = 'user@host:~/zintaro$ '
        for k in range(len(cmd) + 1):
            frames.append(render(((prompt, cmd[:k]), 0), True))
            durations.append(rnd.choice((60, 80, 100, 140)))
        # Pause with a blinking cursor, then the answer.
        frames.append(render(((prompt, cmd), 0), False))
        durations.append(400)
        lines.append(((prompt, cmd), 0))
        answer = rnd.randrange(1, 40)
        burst = rnd.choice((1, 2, 3, 6))
        for a in range(answer):
            text = ' '.join(rnd.choice(words) for _ in range(rnd.randrange(1, 12)))[:cols]
            lines.append((text, 2 if a % 7 == 0 else (3 if a % 11 == 5 else 0)))
            if a % burst == burst - 1 or a == answer - 1:
                frames.append(render(('', 0), False))
                durations.append(30)
        del lines[:-rows]
    save_pillow(path, frames[:target], durations[:target])


def smallchange(path):
    """320 x 240, 1,500 frames: a still desktop with two windows, a pointer
    moving along a seeded path, a progress bar and a blinking caret."""
    Image, ImageDraw, _ = pil()
    rnd = random.Random(11_5)
    width, height = 320, 240
    base = Image.new('RGB', (width, height))
    d = ImageDraw.Draw(base)
    for y in range(height):
        d.line([(0, y), (width, y)], fill=(30 + y // 6, 60 + y // 5, 110 + y // 4))
    for (x0, y0, x1, y1, c) in ((20, 20, 200, 150, (235, 235, 235)), (140, 90, 300, 220, (250, 248, 240))):
        d.rectangle([x0, y0, x1, y1], fill=c, outline=(60, 60, 60))
        d.rectangle([x0, y0, x1, y0 + 12], fill=(70, 110, 170))
        for ty in range(y0 + 20, y1 - 6, 9):
            d.line([(x0 + 6, ty), (x0 + 6 + rnd.randrange(40, x1 - x0 - 12), ty)], fill=(90, 90, 90))
    pal_img = base.quantize(colors=200, dither=Image.Dither.NONE)
    palette = pal_img.getpalette()[:200 * 3]
    extra = [(255, 255, 255), (0, 0, 0), (40, 170, 60), (200, 200, 200), (20, 20, 20)]
    pal_img.putpalette(palette + [v for c in extra for v in c] + [0] * (3 * (256 - 205)))
    still = base.quantize(palette=pal_img, dither=Image.Dither.NONE)
    arrow = [(0, 0), (0, 13), (3, 10), (6, 16), (8, 15), (5, 9), (9, 9)]
    x, y, vx, vy = 100.0, 100.0, 1.5, 0.7
    frames, durations = [], []
    for i in range(1500):
        if i % 60 == 0:
            # At least a pixel a frame, so that every frame differs.
            vx, vy = rnd.choice((-1, 1)) * rnd.uniform(1, 3), rnd.uniform(-2, 2)
        if not 0 <= x + vx <= width - 10:
            vx = -vx
        if not 0 <= y + vy <= height - 17:
            vy = -vy
        x, y = x + vx, y + vy
        f = still.copy()
        fd = ImageDraw.Draw(f)
        progress = 150 + (i * 140) // 1500
        fd.rectangle([150, 200, progress, 206], fill=202)
        if (i // 15) % 2 == 0:
            fd.line([(30 + (i // 30) % 60, 60), (30 + (i // 30) % 60, 68)], fill=201)
        pts = [(x + px, y + py) for px, py in arrow]
        fd.polygon(pts, fill=200, outline=201)
        frames.append(f)
        durations.append(40)
    save_pillow(path, frames, durations)


def tinybatch(folder, count):
    """Small GIFs as icons and spinners come: 16..40 pixels square or not,
    1..12 frames, some with transparency and disposal to background."""
    Image, ImageDraw, _ = pil()
    rnd = random.Random(11_8)
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        w, h = rnd.randrange(16, 41), rnd.randrange(16, 41)
        nframes = rnd.choice((1, 1, 2, 4, 6, 8, 8, 12))
        ncol = rnd.choice((2, 4, 16, 64, 200))
        colours = [rnd.randrange(256) for _ in range(3 * ncol)]
        frames = []
        cx, cy = w / 2, h / 2
        for f in range(nframes):
            im = Image.new('P', (w, h), 0)
            im.putpalette(colours + [0] * (768 - len(colours)))
            d = ImageDraw.Draw(im)
            a = f / max(nframes, 1)
            for s in range(rnd.randrange(1, 5)):
                r = rnd.randrange(2, max(3, min(w, h) // 3))
                ox = cx + (min(w, h) / 3) * ((a * 4 + s) % 2 - 1)
                oy = cy + (min(w, h) / 4) * ((a * 3 + s) % 2 - 1)
                # Never index 0, the background: Pillow 9 writes a broken file
                # (a second header mid-file) for a frame that equals it.
                d.ellipse([ox - r, oy - r, ox + r, oy + r], fill=1 + rnd.randrange(ncol - 1))
            frames.append(im)
        kwargs = {'loop': 0, 'duration': [rnd.choice((3, 5, 8, 10, 20)) * 10 for _ in frames],
                  'disposal': rnd.choice((1, 2))}
        if rnd.random() < 0.4:
            kwargs['transparency'] = 0
        path = os.path.join(folder, f'tiny-{n:04d}.gif')
        if nframes == 1:
            frames[0].save(path, **{k: v for k, v in kwargs.items() if k in ('transparency',)})
        else:
            frames[0].save(path, save_all=True, append_images=frames[1:], optimize=False, **kwargs)
        if not well_formed(path):
            sys.exit(f'{path}: Pillow wrote a damaged GIF')


def tinyone(folder, count):
    """One-frame 16 x 16 GIFs: what is left of a run when a file costs
    nothing but being opened, reversed and written."""
    Image, ImageDraw, _ = pil()
    rnd = random.Random(11_10)
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        im = Image.new('P', (16, 16), 0)
        im.putpalette([rnd.randrange(256) for _ in range(48)] + [0] * (768 - 48))
        d = ImageDraw.Draw(im)
        d.rectangle([rnd.randrange(8), rnd.randrange(8), 8 + rnd.randrange(8), 8 + rnd.randrange(8)],
                    fill=1 + rnd.randrange(15))
        im.save(os.path.join(folder, f'one-{n:04d}.gif'))


def small(path):
    """One small animated GIF alone: the resident size of a run that has
    almost nothing to do."""
    Image, ImageDraw, _ = pil()
    frames = []
    for f in range(8):
        im = Image.new('P', (24, 24), 0)
        im.putpalette([0, 0, 0, 255, 255, 255, 230, 60, 40, 40, 120, 230] + [0] * (768 - 12))
        d = ImageDraw.Draw(im)
        d.pieslice([2, 2, 21, 21], f * 45, f * 45 + 90, fill=2 + f % 2)
        frames.append(im)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=80, loop=0,
                   transparency=0, disposal=2, optimize=False)


def check(folder):
    damaged = [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names
               if n.endswith('.gif') and not well_formed(os.path.join(d, n))]
    if damaged:
        sys.exit('damaged: ' + ' '.join(sorted(damaged)))


def main():
    what = sys.argv[1]
    if what == 'check':
        check(sys.argv[2])
    elif what == 'pixelstorm':
        pixelstorm(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10_000)
    elif what in ('tinybatch', 'tinyone'):
        globals()[what](sys.argv[2], int(sys.argv[3]))
    elif what in ('tiny2x2', 'hugescreen', 'widescreen', 'manycolours', 'terminal', 'smallchange', 'small'):
        globals()[what](sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
