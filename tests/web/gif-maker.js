'use strict';
// GIFs the browser tests make themselves: noise frames (work for the engine,
// written fast) and a screen far larger than the memory a page may use.

// Codes of 9 bits for 8-bit pixels, a clear code before the table would
// grow past them: a valid GIF of any pixels, written without a dictionary.
function PlainLzw(pixels) {
  const clear = 256;
  const end = 257;
  const bytes = [];
  let acc = 0;
  let bits = 0;
  const put = (code) => {
    acc |= code << bits;
    bits += 9;
    while (bits >= 8) {
      bytes.push(acc & 0xff);
      acc >>>= 8;
      bits -= 8;
    }
  };
  for (let i = 0; i < pixels.length; i++) {
    if (i % 250 === 0) put(clear);
    put(pixels[i]);
  }
  put(end);
  if (bits > 0) bytes.push(acc & 0xff);
  const out = [8];
  for (let i = 0; i < bytes.length; i += 255) {
    const block = bytes.slice(i, i + 255);
    out.push(block.length, ...block);
  }
  out.push(0);
  return Buffer.from(out);
}

function U16(n) { return [n & 0xff, (n >> 8) & 0xff]; }

// frames: [{x, y, width, height, pixels: Uint8Array}]; a 256-colour global table.
function MakeGif(width, height, frames, delay = 4) {
  const parts = [Buffer.from('GIF89a'), Buffer.from([...U16(width), ...U16(height), 0xf7, 0, 0])];
  const table = Buffer.alloc(768);
  for (let i = 0; i < 256; i++) {
    table[3 * i] = i;
    table[3 * i + 1] = (i * 7) & 0xff;
    table[3 * i + 2] = 255 - i;
  }
  parts.push(table, Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0]));
  for (const frame of frames) {
    parts.push(Buffer.from([0x21, 0xf9, 4, 0, ...U16(delay), 0, 0]));
    parts.push(Buffer.from([0x2c, ...U16(frame.x), ...U16(frame.y), ...U16(frame.width), ...U16(frame.height), 0]));
    parts.push(PlainLzw(frame.pixels));
  }
  parts.push(Buffer.from([0x3b]));
  return Buffer.concat(parts);
}

// count frames of width x height of seeded noise
function NoiseGif(width, height, count, seed = 1) {
  let state = seed >>> 0;
  const frames = [];
  for (let f = 0; f < count; f++) {
    const pixels = new Uint8Array(width * height);
    for (let i = 0; i < pixels.length; i++) {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      pixels[i] = state >>> 24;
    }
    frames.push({ x: 0, y: 0, width, height, pixels });
  }
  return MakeGif(width, height, frames);
}

// A screen of width x height with `count` images of 2 x 2 in its corner: a
// few hundred bytes that ask for width x height canvases.
function HugeScreenGif(width, height, count) {
  const frames = [];
  for (let f = 0; f < count; f++) frames.push({ x: f, y: 0, width: 2, height: 2, pixels: Uint8Array.of(f, 1, 2, 3) });
  return MakeGif(width, height, frames);
}

module.exports = { MakeGif, NoiseGif, HugeScreenGif };
