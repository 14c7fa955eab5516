#!/usr/bin/python3
"""How close reversals of GIFs come to their sources, frame by frame.

usage: bench/fidelity.py [--cli ZINTARO-CLI] [--others] [--alone] [--frames] FILE.gif...

Each FILE is reversed by zintaro-cli (build/cli/zintaro-cli unless given) and,
with --others, by ImageMagick (convert FILE -coalesce -reverse) and gifsicle
(gifsicle --unoptimize FILE '#-1-0'), into a scratch folder. Frames are
composed by the independent reference reader beside ../shared/tools/check-reversal.py
(giflib records, browser composition). Per output one row: the share of exact
pixels (mean and worst frame), PSNR in dB over RGBA with transparent pixels as
0 (worst and median frame; 99 stands for exact), bytes against the source,
and with --alone the worst frame's margin over the same frame quantized alone
by `convert FRAME -colors 256` (negative: worse than it); --frames prints
zintaro's figures frame by frame (in the output's order) before its row. A
reversal whose frame
count differs gets "frames differ".
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.realpath(__file__))
TOOLS = os.path.join(HERE, '..', '..', 'shared', 'tools')


def frames_ref(path):
    """Composed RGBA frames through the checker's reference reader (refgif.c
    beside check-reversal.py, built into /tmp as the checker builds it)."""
    exe = '/tmp/refgif-check'
    if not os.path.exists(exe):
        subprocess.run(['cc', '-O2', '-o', exe, os.path.join(TOOLS, 'refgif.c'), '-lgif'], check=True)
    with open(path, 'rb') as f:
        head = f.read(10)
    w, h = int.from_bytes(head[6:8], 'little'), int.from_bytes(head[8:10], 'little')
    p = subprocess.Popen([exe, path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    size = w * h * 4
    while True:
        raw = p.stdout.read(size)
        if len(raw) < size:
            break
        yield np.frombuffer(raw, np.uint8).reshape(h, w, 4)
    p.wait()


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else min(99.0, 10 * np.log10(255.0 ** 2 / mse))


def alone_psnr(frame, scratch):
    """PSNR of the frame quantized alone by ImageMagick to 256 colours."""
    from PIL import Image
    src = os.path.join(scratch, 'frame.png')
    out = os.path.join(scratch, 'frame-256.png')
    Image.fromarray(frame, 'RGBA').save(src)
    subprocess.run(['/usr/bin/convert', src, '-colors', '256', out], check=True)
    got = np.asarray(Image.open(out).convert('RGBA')).copy()
    got[got[..., 3] == 0] = 0
    return psnr(got, frame)


def measure(source, output, alone, scratch, frames=False):
    want = list(frames_ref(source))
    got = list(frames_ref(output))
    if len(want) != len(got) or not want:
        return None
    want.reverse()
    exact, psnrs, margins = [], [], []
    for w, g in zip(want, got):
        if w.shape != g.shape:
            return None
        exact.append(float(np.mean(np.all(w == g, axis=2))))
        psnrs.append(psnr(g, w))
        if alone:
            margins.append(psnrs[-1] - alone_psnr(w, scratch))
        if frames:
            line = f'  frame {len(exact) - 1}: exact {exact[-1]:.3f} PSNR {psnrs[-1]:.1f}'
            if alone:
                line += f' vs alone {margins[-1]:+.1f}'
            print(line, flush=True)
    row = {
        'exact_mean': float(np.mean(exact)), 'exact_worst': min(exact),
        'psnr_worst': min(psnrs), 'psnr_median': float(np.median(psnrs)),
        'bytes': os.path.getsize(output) / os.path.getsize(source),
    }
    if alone:
        row['alone_margin'] = min(margins)
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--cli', default=os.path.join(HERE, '..', 'build', 'cli', 'zintaro-cli'))
    parser.add_argument('--others', action='store_true')
    parser.add_argument('--alone', action='store_true')
    parser.add_argument('--frames', action='store_true')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix='zintaro-fidelity-')
    try:
        print('| file | reverser | exact mean | exact worst | PSNR worst | PSNR median | bytes x source |'
              + (' worst vs alone (dB) |' if args.alone else ''))
        print('|---|---|---|---|---|---|---|' + ('---|' if args.alone else ''))
        for source in args.files:
            name = os.path.basename(source)
            outputs = []
            subprocess.run([args.cli, '-q', '-j', '1', '-d', scratch, source], check=True)
            outputs.append(('zintaro', os.path.join(scratch, 'Reverse-' + name)))
            if args.others:
                im = os.path.join(scratch, 'im-' + name)
                subprocess.run(['/usr/bin/convert', source, '-coalesce', '-reverse', im], check=True)
                outputs.append(('ImageMagick', im))
                gs = os.path.join(scratch, 'gifsicle-' + name)
                subprocess.run(['gifsicle', '--unoptimize', source, '#-1-0', '-o', gs], check=True)
                outputs.append(('gifsicle', gs))
            for who, output in outputs:
                row = measure(source, output, args.alone and who == 'zintaro', scratch,
                              args.frames and who == 'zintaro')
                if row is None:
                    print(f'| {name} | {who} | frames differ | | | | |')
                    continue
                line = (f"| {name} | {who} | {row['exact_mean']:.3f} | {row['exact_worst']:.3f} | "
                        f"{row['psnr_worst']:.1f} | {row['psnr_median']:.1f} | {row['bytes']:.2f} |")
                if 'alone_margin' in row:
                    line += f" {row['alone_margin']:+.1f} |"
                print(line, flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
