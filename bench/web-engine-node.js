#!/usr/bin/env node
// Times the web page's engine (its Node build: the same WebAssembly code as
// the page's worker) against zintaro-cli -j 1 on each file, and checks their
// outputs are the same bytes. Not a test: figures for docs/PERFORMANCE.md.
//
//   web-engine-node.js [-n RUNS] [--boomerang] ENGINE_JS ZINTARO_CLI FILE...
//
// Each run of the engine starts a fresh module, as the page starts a fresh
// worker for each file; the engine's time is zt_reverse's alone (the source
// already in its memory file system), its start and the copy-in are shown
// apart. The table shows medians of RUNS (default 3), in seconds.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

let args = process.argv.slice(2);
let runs = 3;
let boomerang = false;
for (;;) {
  if (args[0] === '-n') {
    runs = Number(args[1]);
    args = args.slice(2);
  } else if (args[0] === '--boomerang') {
    boomerang = true;
    args = args.slice(1);
  } else {
    break;
  }
}
if (args.length < 3 || !(runs > 0)) {
  console.error('usage: web-engine-node.js [-n RUNS] [--boomerang] ENGINE_JS ZINTARO_CLI FILE...');
  process.exit(2);
}
const [enginePath, cliPath, ...files] = args;
const factory = require(path.resolve(enginePath));
const wasmBinary = fs.readFileSync(path.resolve(enginePath).replace(/\.js$/, '.wasm'));

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const seconds = (ns) => Number(ns) / 1e9;

function cliRun(file) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zt-bench-'));
  const start = process.hrtime.bigint();
  const run = spawnSync(cliPath, ['-q', '-j', '1', ...(boomerang ? ['--boomerang'] : []), '-d', out, file]);
  const time = seconds(process.hrtime.bigint() - start);
  if (run.status !== 0) throw new Error('zintaro-cli failed on ' + file + ': ' + run.stderr);
  const name = fs.readdirSync(out)[0];
  const bytes = fs.readFileSync(path.join(out, name));
  fs.rmSync(out, { recursive: true, force: true });
  return { time, bytes };
}

async function engineRun(file) {
  const t0 = process.hrtime.bigint();
  const engine = await factory({ wasmBinary });
  const t1 = process.hrtime.bigint();
  const name = path.basename(file);
  engine.FS.mkdirTree('/in/1');
  engine.FS.mkdirTree('/out/1');
  engine.FS.writeFile('/in/1/' + name, fs.readFileSync(file));
  const t2 = process.hrtime.bigint();
  const result = JSON.parse(
    engine.ccall('zt_reverse', 'string', ['string', 'string', 'string'], ['/in/1/' + name, '/out/1',
      JSON.stringify({ boomerang, quality: null, strict: false })]));
  const t3 = process.hrtime.bigint();
  if (result.status !== 'written') throw new Error('the engine failed on ' + file + ': ' + result.error);
  return { start: seconds(t1 - t0), copyIn: seconds(t2 - t1), time: seconds(t3 - t2),
           bytes: Buffer.from(engine.FS.readFile(result.output)) };
}

async function main() {
  console.log('| file | zintaro-cli -j 1 (s) | engine in Node (s) | ratio | engine start + copy-in (s) | same bytes |');
  console.log('|---|---|---|---|---|---|');
  let mismatches = 0;
  for (const file of files) {
    const cli = [];
    const web = [];
    let same = true;
    for (let i = 0; i < runs; ++i) {
      const c = cliRun(file);
      const w = await engineRun(file);
      same = same && c.bytes.equals(w.bytes);
      cli.push(c.time);
      web.push(w);
    }
    if (!same) mismatches += 1;
    const webTime = median(web.map((w) => w.time));
    const cliTime = median(cli);
    const extra = median(web.map((w) => w.start + w.copyIn));
    console.log(`| ${path.basename(file)} | ${cliTime.toFixed(2)} | ${webTime.toFixed(2)} | ` +
                `${(webTime / cliTime).toFixed(2)} | ${extra.toFixed(2)} | ${same ? 'yes' : 'NO'} |`);
  }
  process.exit(mismatches === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
