'use strict';
// The page against zintaro-cli -j1 on the same files: each file reversed
// RUNS times in the page (one worker, headless Chromium) and by zintaro-cli;
// prints the best and the median time of each and their ratio, and checks
// that both wrote the same bytes.
//
//   node bench/web-bench.js --dist DIR --cli ZINTARO_CLI --runs N FILE...

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const repo = path.resolve(__dirname, '..');
const options = { dist: path.join(repo, 'dist/web'), cli: path.join(repo, 'build/cli/zintaro-cli'), runs: '3',
                  browser: '/usr/bin/chromium-headless-shell' };
const files = [];
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i].startsWith('--')) options[argv[i].slice(2)] = argv[++i];
  else files.push(path.resolve(argv[i]));
}
const runs = Number(options.runs);

function Median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

function Serve() {
  const server = childProcess.spawn(path.join(repo, 'scripts/serve-web.sh'), ['--port', '0', options.dist],
                                    { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (data) => {
      text += data;
      const match = /at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(text);
      if (match) resolve({ server, url: match[1] });
    });
    server.on('exit', (code) => reject(new Error('serve-web.sh ended: ' + code)));
  });
}

function CliTimes(file, out) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    fs.rmSync(path.join(out, 'Reverse-' + path.basename(file)), { force: true });
    const started = process.hrtime.bigint();
    const run = childProcess.spawnSync(options.cli, ['-q', '-j', '1', '-d', out, file]);
    if (run.status !== 0) throw new Error(file + ': zintaro-cli failed: ' + run.stderr);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return times;
}

async function Main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zintaro-web-bench-'));
  const { server, url } = await Serve();
  const browser = await puppeteer.launch({ executablePath: options.browser, headless: 'shell',
                                           args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage();
  const downloads = path.join(work, 'page');
  fs.mkdirSync(downloads);
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const completed = new Set();
  cdp.on('Browser.downloadProgress', (event) => { if (event.state === 'completed') completed.add(event.guid); });
  await page.goto(url + '?workers=1', { waitUntil: 'load' });
  await page.waitForFunction(() => /^Ready/.test(document.getElementById('engine-state').textContent),
                             { timeout: 60000 });
  const rows = [];
  for (const file of files) {
    const name = path.basename(file);
    const input = await page.$('#pick-files');
    await input.uploadFile(file);
    const row = 'tr[data-name="' + name + '"]';
    await page.waitForFunction((r) => document.querySelector(r + ' td.frames').textContent !== '…',
                               { timeout: 600000 }, row);
    const pageTimes = [];
    const engineTimes = [];
    let failure = null;
    for (let i = 0; i < runs && !failure; i++) {
      await page.click('#reverse-selected');
      await page.waitForFunction(() => /^Done/.test(document.getElementById('announce').textContent) &&
                                       !document.getElementById('announce').textContent.includes('Reversing'),
                                 { timeout: 1800000, polling: 100 });
      const state = await page.$eval(row, (tr) => ({ ms: Number(tr.dataset.milliseconds),
                                                     engineMs: Number(tr.dataset.engineMilliseconds),
                                                     failed: tr.querySelector('.status').className.includes('failed'),
                                                     status: tr.querySelector('.status').textContent }));
      if (state.failed) failure = state.status;
      else {
        pageTimes.push(state.ms);
        engineTimes.push(state.engineMs);
      }
      await page.evaluate(() => { document.getElementById('announce').textContent = ''; });
    }
    if (failure) {
      rows.push({ name, failure });
      await page.click('#select-all');
      await page.click('#delete-selected');
      continue;
    }
    const before = completed.size;
    await page.click(row + ' a[download^="Reverse-"]');
    const deadline = Date.now() + 600000;
    while (completed.size === before && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
    const cliOut = path.join(work, 'cli');
    fs.mkdirSync(cliOut, { recursive: true });
    const cliTimes = CliTimes(file, cliOut);
    const same = fs.readFileSync(path.join(downloads, 'Reverse-' + name))
      .equals(fs.readFileSync(path.join(cliOut, 'Reverse-' + name)));
    rows.push({ name, frames: await page.$eval(row + ' td.frames', (td) => td.textContent),
                page: pageTimes, engine: engineTimes, cli: cliTimes, same });
    await page.click('#select-all');
    await page.click('#delete-selected');
  }
  await browser.close();
  process.kill(-server.pid, 'SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });

  const pad = (text, width) => String(text).padEnd(width);
  const left = (text, width) => String(text).padStart(width);
  // "in engine": zt_reverse itself in the worker, the rest of the page's
  // time is the worker's start and the bytes copied in and out.
  console.log(pad('file', 34) + left('frames', 7) + left('page best', 11) + left('median', 9) +
              left('in engine', 11) + left('cli -j1 best', 14) + left('median', 9) + left('ratio', 8) + '  same bytes');
  for (const row of rows) {
    if (row.failure) {
      console.log(pad(row.name, 34) + '  failed in the page: ' + row.failure);
      process.exitCode = 1;
      continue;
    }
    const pageBest = Math.min(...row.page);
    const cliBest = Math.min(...row.cli);
    console.log(pad(row.name, 34) + left(row.frames, 7) + left((pageBest / 1000).toFixed(2) + ' s', 11) +
                left((Median(row.page) / 1000).toFixed(2) + ' s', 9) +
                left((Math.min(...row.engine) / 1000).toFixed(2) + ' s', 11) + left((cliBest / 1000).toFixed(2) + ' s', 14) +
                left((Median(row.cli) / 1000).toFixed(2) + ' s', 9) + left((pageBest / cliBest).toFixed(2) + ' x', 8) +
                '  ' + (row.same ? 'yes' : 'NO'));
  }
  if (rows.some((row) => !row.failure && !row.same)) process.exitCode = 1;
}

Main().catch((error) => {
  console.error(String(error.stack || error));
  process.exit(1);
});
