#!/usr/bin/env node
// The web engine's output against zintaro-cli's, byte for byte: each file is
// reversed, and made a boomerang (a WebP also written lossy), by the engine built for Node (the same code
// and options as the page's worker build) and by zintaro-cli; the names and
// bytes must be the same, and a file zintaro-cli fails must fail here too,
// with a reason. Also checks the contract's answers: probe, progress, a file
// too large for the engine's memory failing in words.
//
//   engine-node.js ENGINE_JS ZINTARO_CLI FILE...
//
// Exit status 0 when every file agrees, 1 otherwise.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

if (process.argv.length < 5) {
  console.error('usage: engine-node.js ENGINE_JS ZINTARO_CLI FILE...');
  process.exit(2);
}
const [enginePath, cliPath, ...files] = process.argv.slice(2);

let failures = 0;
function fail(message) {
  failures += 1;
  console.error('FAIL ' + message);
}

// zintaro-cli's output for one file: {name, bytes} or {error}.
function cliReverse(file, extra) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zt-cli-'));
  try {
    try {
      execFileSync(cliPath, ['-q', '-j', '1', ...extra, '-d', out, file], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      return { error: String(e.stderr || e.message).trim() };
    }
    const names = fs.readdirSync(out);
    if (names.length !== 1) return { error: 'zintaro-cli wrote ' + names.length + ' files' };
    return { name: names[0], bytes: fs.readFileSync(path.join(out, names[0])) };
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

// A GIF whose screen is 8192 x 8192 with one image of one pixel that has a
// colour table of its own (so the screen may show more than 256 colours, which
// costs the most working memory a pixel): far more than the engine's memory,
// in 42 bytes.
function hugeScreenGif() {
  return Buffer.from([
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x00, 0x20, 0x00, 0x20, 0x00, 0, 0,  // header, screen, no global table
    0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0x80,  // an image of 1 x 1 at 0,0 with a 2-colour table
    0, 0, 0, 0xff, 0xff, 0xff,
    0x02, 0x02, 0x44, 0x01, 0,  // its LZW data: clear, 0, end
    0x3b,
  ]);
}

async function main() {
  const factory = require(path.resolve(enginePath));
  const progress = [];
  // The bytes handed over: this emscripten would fetch() a path under Node.
  const wasmBinary = fs.readFileSync(path.resolve(enginePath).replace(/\.js$/, '.wasm'));
  const engine = await factory({ wasmBinary, onProgress: (done, total) => progress.push([done, total]) });
  const probe = engine.cwrap('zt_probe', 'string', ['string']);
  const reverse = engine.cwrap('zt_reverse', 'string', ['string', 'string', 'string']);
  const FS = engine.FS;
  let n = 0;
  let compared = 0;

  // Runs one file through the engine as the page's worker does.
  function engineReverse(bytes, name, options) {
    n += 1;
    const inDir = '/in/' + n;
    const outDir = '/out/' + n;
    FS.mkdirTree(inDir);
    FS.mkdirTree(outDir);
    FS.writeFile(inDir + '/' + name, bytes);
    progress.length = 0;
    const probed = JSON.parse(probe(inDir + '/' + name));
    const result = JSON.parse(reverse(inDir + '/' + name, outDir, JSON.stringify(options)));
    let output = null;
    if (result.status === 'written') output = Buffer.from(FS.readFile(result.output));
    for (const dir of [inDir, outDir]) {
      for (const entry of FS.readdir(dir)) if (entry !== '.' && entry !== '..') FS.unlink(dir + '/' + entry);
      FS.rmdir(dir);
    }
    return { probed, result, output, progress: progress.slice() };
  }

  for (const file of files) {
    const bytes = fs.readFileSync(file);
    const name = path.basename(file);
    const runs = [
      [{ boomerang: false, quality: null, strict: false }, []],
      [{ boomerang: true, quality: null, strict: false }, ['--boomerang']],
    ];
    // A WebP is also written lossy, by libwebp's encoder on both sides.
    if (/\.webp$/i.test(name)) runs.push([{ boomerang: false, quality: 75, strict: false }, ['--quality', '75']]);
    for (const [options, extra] of runs) {
      const what = name + (options.boomerang ? ' (boomerang)' : '') + (options.quality !== null ? ' (quality)' : '');
      const cli = cliReverse(file, extra);
      const web = engineReverse(bytes, name, options);
      if (cli.error !== undefined) {
        if (web.result.status !== 'failed' || !web.result.error)
          fail(what + ': zintaro-cli failed (' + cli.error + ') but the engine says ' + JSON.stringify(web.result));
        continue;
      }
      if (web.result.status !== 'written') {
        fail(what + ': zintaro-cli wrote ' + cli.name + ', the engine: ' + JSON.stringify(web.result));
        continue;
      }
      if (web.result.name !== cli.name) fail(what + ': named ' + web.result.name + ', zintaro-cli ' + cli.name);
      if (!web.output.equals(cli.bytes))
        fail(what + ': ' + web.output.length + ' bytes differ from zintaro-cli\'s ' + cli.bytes.length);
      if (!web.probed.ok) fail(what + ': probe failed: ' + web.probed.error);
      const last = web.progress[web.progress.length - 1];
      if (!last || last[0] !== last[1] || last[1] !== web.result.frames)
        fail(what + ': progress ' + JSON.stringify(web.progress.slice(-3)) + ' does not end at ' + web.result.frames);
      compared += 1;
    }
  }

  // Too large for the engine's memory: a failure in words, and the engine
  // still works for the next file.
  const huge = engineReverse(hugeScreenGif(), 'huge.gif', {});
  if (huge.result.status !== 'failed' || !/too large for the memory this page may use \(\d+ MB\)/.test(huge.result.error))
    fail('huge screen: ' + JSON.stringify(huge.result));
  if (!huge.probed.ok || huge.probed.width !== 8192 || huge.probed.frames !== 1)
    fail('huge screen probe: ' + JSON.stringify(huge.probed));
  // Not an animation, and options the engine refuses.
  const text = engineReverse(Buffer.from('hello'), 'note.gif', {});
  if (text.result.status !== 'failed' || text.result.error !== 'not an animated picture: GIF, PNG or WebP')
    fail('text file: ' + JSON.stringify(text.result));
  if (text.probed.ok) fail('text file probed as ' + JSON.stringify(text.probed));
  const badQuality = engineReverse(hugeScreenGif(), 'q.gif', { quality: 101 });
  if (badQuality.result.status !== 'failed' || !/quality/.test(badQuality.result.error))
    fail('quality 101: ' + JSON.stringify(badQuality.result));

  console.log('engine-node: ' + compared + ' outputs equal to zintaro-cli\'s, ' + failures + ' failures');
  process.exit(failures === 0 && compared > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
