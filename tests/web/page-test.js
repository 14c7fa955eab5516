'use strict';
// The web page in a real browser: Debian's headless Chromium driven by
// puppeteer-core against the page served from 127.0.0.1. The page's outputs
// must be zintaro-cli's bytes on the same files; a cancel, a hostile file and
// a file larger than the page's memory must end as they should; and no
// request may leave the page's own origin, even when the server is gone.
//
//   node page-test.js --dist DIR --cli ZINTARO_CLI [--shots DIR] [--testdata DIR]
//                     [--browser PATH] [--firefox PATH]

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const gifMaker = require('./gif-maker.js');

const repo = path.resolve(__dirname, '../..');

function Arguments() {
  const args = { dist: path.join(repo, 'dist/web'), cli: path.join(repo, 'build-test/cli/zintaro-cli'),
                 shots: null, testdata: path.join(repo, '../shared/testdata'),
                 browser: '/usr/bin/chromium-headless-shell', firefox: '/usr/bin/firefox-esr' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args) || argv[i + 1] === undefined) throw new Error('usage: page-test.js --dist DIR --cli PATH ...');
    args[key] = path.resolve(argv[i + 1]);
  }
  return args;
}

const args = Arguments();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zintaro-web-'));
const shots = args.shots || path.join(work, 'shots');
fs.mkdirSync(shots, { recursive: true });

let failures = 0;
let count = 0;
async function Step(name, body) {
  count++;
  const started = Date.now();
  try {
    await body();
    console.log('ok ' + count + ' - ' + name + ' (' + ((Date.now() - started) / 1000).toFixed(1) + ' s)');
  } catch (error) {
    failures++;
    console.log('not ok ' + count + ' - ' + name);
    console.log(String(error.stack || error).split('\n').map((line) => '  # ' + line).join('\n'));
  }
}

// ---------------------------------------------------------------------------
// Inputs, made here: small animations of each format by Pillow, GIFs by hand.

function Digest(bytes) { return require('node:crypto').createHash('sha256').update(bytes).digest('hex'); }

function Python(script, ...rest) {
  childProcess.execFileSync('/usr/bin/python3', ['-c', script, ...rest], { stdio: ['ignore', 'inherit', 'inherit'] });
}

function MakeInputs() {
  const dir = path.join(work, 'in');
  fs.mkdirSync(dir);
  const pil = path.join(repo, 'tests/support/pil_anim.py');
  childProcess.execFileSync('/usr/bin/python3', [pil, 'make', path.join(dir, 'wave.png')]);
  childProcess.execFileSync('/usr/bin/python3', [pil, 'make-webp', path.join(dir, 'spin.webp')]);
  Python(`
import sys
from PIL import Image
frames = []
for i in range(9):
    im = Image.new('P', (30, 20), 0)
    im.putpalette([0, 0, 0, 250, 40, 40, 40, 250, 40, 40, 40, 250] + [0] * 756)
    for x in range(30):
        for y in range(20):
            if (x + 2 * i) % 7 < 3 or y == i:
                im.putpixel((x, y), 1 + (x + y + i) % 3)
    frames.append(im)
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=[20, 30, 40, 50, 60, 70, 80, 90, 100],
               loop=0, transparency=0, disposal=2)
`, path.join(dir, 'bars.gif'));
  // Frames of a size met in real files, with every pixel changing.
  fs.writeFileSync(path.join(dir, 'grain.gif'), gifMaker.NoiseGif(320, 240, 3));
  const inputs = { gif: path.join(dir, 'bars.gif'), apng: path.join(dir, 'wave.png'), webp: path.join(dir, 'spin.webp'),
                   grain: path.join(dir, 'grain.gif') };

  // Hostile: a header cut after its first bytes, and noise named .gif.
  fs.writeFileSync(path.join(dir, 'cut.gif'), Buffer.from('GIF89a\x01', 'latin1'));
  const noise = Buffer.alloc(3000);
  for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + 13) % 251;
  fs.writeFileSync(path.join(dir, 'noise.gif'), noise);
  // Damaged: the GIF cut inside its last image.
  const bars = fs.readFileSync(path.join(dir, 'bars.gif'));
  fs.writeFileSync(path.join(dir, 'torn.gif'), bars.subarray(0, bars.length - 40));
  // Long work in a small file: a 3000 x 3000 screen, 200 images of 2 x 2.
  fs.writeFileSync(path.join(dir, 'slow.gif'), gifMaker.HugeScreenGif(3000, 3000, 200));
  // Canvases of 8000 x 8000: more than the memory a page may use.
  fs.writeFileSync(path.join(dir, 'huge.gif'), gifMaker.HugeScreenGif(8000, 8000, 2));
  // A small one for the run after the server is gone.
  fs.writeFileSync(path.join(dir, 'late.gif'), gifMaker.NoiseGif(16, 12, 5));

  const suite = path.join(args.testdata, 'gif-decoder-suite');
  const extra = [];
  for (const name of ['dispose-restore-previous.gif', 'animation.gif']) {
    if (fs.existsSync(path.join(suite, name))) extra.push(path.join(suite, name));
  }
  if (!extra.length) console.log('# ' + suite + ' not found: its GIFs are left out');
  return { dir, inputs, extra };
}

// zintaro-cli's outputs for the same files, and its reasons for failures.
function Cli(files, order, more = []) {
  const out = path.join(work, 'cli-' + order);
  fs.mkdirSync(out, { recursive: true });
  const flags = [...(order === 'boomerang' ? ['--boomerang'] : []), ...more];
  const run = childProcess.spawnSync(args.cli, [...flags, '-d', out, ...files], { encoding: 'utf8' });
  const reasons = {};
  for (const line of run.stderr.split('\n')) {
    const match = /^zintaro-cli: (.+?): (.+)$/.exec(line);
    if (match) reasons[path.basename(match[1])] = match[2];
  }
  return { out, reasons, status: run.status };
}

// ---------------------------------------------------------------------------
// The server and the browser.

function Serve() {
  const server = childProcess.spawn(path.join(repo, 'scripts/serve-web.sh'), ['--port', '0', args.dist],
                                    { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const log = [];
  server.stderr.on('data', (data) => log.push(String(data)));
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (data) => {
      text += data;
      const match = /at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(text);
      if (match) resolve({ server, url: match[1], log });
    });
    server.on('exit', (code) => reject(new Error('serve-web.sh ended (' + code + '): ' + log.join(''))));
  });
}

function StopServer(server) {
  try { process.kill(-server.pid, 'SIGTERM'); } catch (error) { /* gone already */ }
}

async function Main() {
  for (const file of [path.join(args.dist, 'index.html'), path.join(args.dist, 'engine/zintaro-engine.wasm'), args.cli]) {
    if (!fs.existsSync(file)) throw new Error(file + ' not found');
  }
  const { dir, inputs, extra } = MakeInputs();
  const { server, url } = await Serve();
  const origin = new URL(url).origin;
  const browser = await puppeteer.launch({
    executablePath: args.browser, headless: 'shell',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-default-apps'],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });

  // Every request the page makes, its workers' included, and every
  // breach of its policy the browser saw.
  const requests = [];
  const record = (request) => requests.push(request.url());
  page.on('request', record);
  browser.on('targetcreated', async (target) => {
    if (target.type() !== 'worker') return;
    try {
      const worker = await target.worker();
      if (worker) worker.client.on('Network.requestWillBeSent', (event) => requests.push(event.request.url));
    } catch (error) {
      // a worker gone before it could be watched made no request
    }
  });
  await page.evaluateOnNewDocument(() => {
    window.policyBreaches = [];
    document.addEventListener('securitypolicyviolation', (event) => window.policyBreaches.push(event.blockedURI));
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));

  const downloads = path.join(work, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  const names = new Map();
  const done = new Map();
  cdp.on('Browser.downloadWillBegin', (event) => names.set(event.guid, event.suggestedFilename));
  cdp.on('Browser.downloadProgress', (event) => {
    if (event.state === 'completed' && done.has(event.guid)) return;
    if (event.state === 'completed' || event.state === 'canceled') done.set(event.guid, event.state);
  });
  // Clicks the link and gives the downloaded file's name and bytes.
  // Chromium holds back a page's download that follows ten others within a
  // moment, so a burst pauses after eight.
  const starts = [];
  async function Download(selector) {
    for (;;) {
      const recent = starts.filter((time) => Date.now() - time < 1500);
      if (recent.length < 8) break;
      await new Promise((resolve) => setTimeout(resolve, 1500 - (Date.now() - recent[0])));
    }
    starts.push(Date.now());
    const before = new Set(names.keys());
    await page.click(selector);
    const deadline = Date.now() + 20000;
    for (;;) {
      const guid = [...names.keys()].find((key) => !before.has(key) && done.has(key));
      if (guid) {
        assert.equal(done.get(guid), 'completed', 'download of ' + selector);
        return { name: names.get(guid), bytes: fs.readFileSync(path.join(downloads, guid)) };
      }
      if (Date.now() > deadline) throw new Error('no download for ' + selector);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  const Shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const Text = (selector) => page.$eval(selector, (element) => element.textContent);
  const Row = (name) => 'tr[data-name="' + name + '"]';
  async function Upload(files) {
    const input = await page.$('#pick-files');
    await input.uploadFile(...files);
  }
  async function WaitProbed(count) {
    await page.waitForFunction((n) => [...document.querySelectorAll('#rows td.frames')]
      .filter((cell) => cell.textContent !== '…').length >= n, { timeout: 30000 }, count);
  }
  async function RunAndWait(button) {
    await page.click(button);
    await page.waitForFunction(() => /^(Done|Cancelled)/.test(document.getElementById('announce').textContent),
                               { timeout: 120000 });
    return Text('#announce');
  }
  async function DeleteAll() {
    await page.click('#select-all');
    await page.click('#delete-selected');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 0);
  }

  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => /^Ready/.test(document.getElementById('engine-state').textContent),
                             { timeout: 30000 });

  const good = [inputs.gif, inputs.apng, inputs.webp, inputs.grain, ...extra];
  const cli = { reverse: Cli(good, 'reverse'), boomerang: Cli(good, 'boomerang') };

  await Step('the server sends the page\'s own policy, and the engine as application/wasm', async () => {
    const Head = (address) => new Promise((resolve, reject) => {
      require('node:http').get(address, (response) => { response.resume(); resolve(response.headers); }).on('error', reject);
    });
    const headers = await Head(url);
    const meta = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (element) => element.content);
    assert.equal(headers['content-security-policy'], meta + "; frame-ancestors 'none'");
    assert.match(meta, /default-src 'self'/);
    assert.equal((await Head(url + 'engine/zintaro-engine.wasm'))['content-type'], 'application/wasm');
  });

  await Step('the empty page says so and offers nothing to run', async () => {
    assert.equal(await page.$eval('#empty', (element) => element.hidden), false);
    assert.equal(await page.$eval('#reverse-selected', (element) => element.disabled), true);
    assert.equal(await page.$eval('#download-zip', (element) => element.getAttribute('aria-disabled')), 'true');
    await Shot('1-empty');
  });

  await Step('added files are listed with their frames and canvas', async () => {
    await Upload(good);
    await WaitProbed(good.length);
    const rows = await page.$$eval('#rows tr', (trs) => trs.map((tr) => ({
      name: tr.dataset.name, frames: tr.querySelector('.frames').textContent,
      canvas: tr.querySelector('.canvas').textContent })));
    assert.deepEqual(rows.slice(0, 3), [
      { name: 'bars.gif', frames: '9', canvas: '30 × 20 GIF' },
      { name: 'wave.png', frames: '7', canvas: '12 × 9 APNG' },
      { name: 'spin.webp', frames: rows[2].frames, canvas: rows[2].canvas },
    ]);
    assert.match(rows[2].canvas, / WebP$/);
    assert.ok(Number(rows[2].frames) > 1, 'WebP frames: ' + rows[2].frames);
    await Shot('2-files-added');
  });

  for (const order of ['reverse', 'boomerang']) {
    const button = order === 'reverse' ? '#reverse-selected' : '#boomerang-selected';
    await Step(order + ': each download is zintaro-cli\'s output, byte for byte', async () => {
      const summary = await RunAndWait(button);
      const verb = order === 'reverse' ? 'reversed' : 'made into boomerangs';
      assert.equal(summary, 'Done: ' + good.length + ' files ' + verb, await Text('#failures'));
      for (const file of good) {
        const expected = (order === 'reverse' ? 'Reverse-' : 'Boomerang-') + path.basename(file);
        const got = await Download(Row(path.basename(file)) + ' a[download="' + expected + '"]');
        assert.equal(got.name, expected);
        const want = fs.readFileSync(path.join(cli[order].out, expected));
        assert.ok(got.bytes.equals(want), expected + ': ' + got.bytes.length + ' bytes, zintaro-cli ' + want.length);
      }
    });
  }
  await Shot('3-results');

  await Step('Download All gives one zip of every output, as unzip reads it', async () => {
    const zip = await Download('#download-zip');
    assert.equal(zip.name, 'zintaro-outputs.zip');
    const zipPath = path.join(work, 'all.zip');
    fs.writeFileSync(zipPath, zip.bytes);
    // Python's zipfile checks every CRC and gives each member's digest.
    const listed = JSON.parse(childProcess.execFileSync('/usr/bin/python3', ['-c', `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
`, zipPath]));
    const want = [];
    for (const file of good) {
      for (const order of ['reverse', 'boomerang']) {
        const name = (order === 'reverse' ? 'Reverse-' : 'Boomerang-') + path.basename(file);
        want.push([name, Digest(fs.readFileSync(path.join(cli[order].out, name)))]);
      }
    }
    assert.deepEqual(listed, want);
  });

  await Step('the list is used from the keyboard', async () => {
    await page.focus(Row('bars.gif') + ' input[type=checkbox]');
    await page.keyboard.press('Space');  // bars.gif no longer selected
    assert.equal(await page.$eval(Row('bars.gif') + ' input', (box) => box.checked), false);
    await page.keyboard.down('Control');
    await page.keyboard.press('a');
    await page.keyboard.up('Control');
    assert.deepEqual(await page.$$eval('#rows input[type=checkbox]', (boxes) => boxes.map((box) => box.checked)),
                     good.map(() => true));
    await page.keyboard.press('Space');  // bars.gif again: the others go
    await page.keyboard.press('Delete');
    assert.deepEqual(await page.$$eval('#rows tr', (trs) => trs.map((tr) => tr.dataset.name)), ['bars.gif']);
    assert.equal(await Text('#announce'), String(good.length - 1) + ' files taken out of the list');
  });

  await Step('a folder keeps its folders in the zip; one output name is written once', async () => {
    await DeleteAll();
    const top = path.join(dir, 'top');
    fs.mkdirSync(path.join(top, 'sub'), { recursive: true });
    fs.copyFileSync(inputs.gif, path.join(top, 'a.gif'));
    fs.writeFileSync(path.join(top, 'sub', 'a.gif'), gifMaker.NoiseGif(8, 6, 3, 7));
    await (await page.$('#pick-folder')).uploadFile(top);
    await WaitProbed(2);
    // The same name again, from elsewhere, added flat beside its folder.
    fs.mkdirSync(path.join(dir, 'other'));
    fs.writeFileSync(path.join(dir, 'other', 'a.gif'), gifMaker.NoiseGif(5, 5, 2, 9));
    await Upload([path.join(dir, 'other', 'a.gif'), path.join(dir, 'other', 'a.gif')]);
    await WaitProbed(3);
    assert.deepEqual(await page.$$eval('#rows tr', (trs) => trs.map((tr) => tr.dataset.name)),
                     ['top/a.gif', 'top/sub/a.gif', 'a.gif']);
    assert.equal(await RunAndWait('#reverse-selected'), 'Done: 3 files reversed');
    const zip = await Download('#download-zip');
    const zipPath = path.join(work, 'folders.zip');
    fs.writeFileSync(zipPath, zip.bytes);
    const names = JSON.parse(childProcess.execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps(z.namelist()))
`, zipPath]));
    assert.deepEqual(names, ['top/Reverse-a.gif', 'top/sub/Reverse-a.gif', 'Reverse-a.gif']);
    // Save All to Folder, into the page's private folder (a real folder
    // handle, as the folder picker would give, without its dialog).
    assert.equal(await page.$eval('#save-folder', (button) => button.hidden), false);
    await page.evaluate(() => { window.showDirectoryPicker = () => navigator.storage.getDirectory(); });
    await page.click('#save-folder');
    await page.waitForFunction(() => /saved/.test(document.getElementById('announce').textContent));
    assert.equal(await Text('#announce'), '3 files saved');
    const saved = await page.evaluate(async () => {
      const out = {};
      async function Walk(folder, prefix) {
        for await (const [name, handle] of folder.entries()) {
          if (handle.kind === 'directory') {
            await Walk(handle, prefix + name + '/');
          } else {
            const digest = await crypto.subtle.digest('SHA-256', await (await handle.getFile()).arrayBuffer());
            out[prefix + name] = Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
          }
        }
      }
      await Walk(await navigator.storage.getDirectory(), '');
      return out;
    });
    const cliFile = (source, key) => Digest(fs.readFileSync(path.join(Cli([source], key).out, 'Reverse-a.gif')));
    assert.deepEqual(saved, {
      'top/Reverse-a.gif': Digest(fs.readFileSync(path.join(cli.reverse.out, 'Reverse-bars.gif'))),
      'top/sub/Reverse-a.gif': cliFile(path.join(top, 'sub', 'a.gif'), 'sub'),
      'Reverse-a.gif': cliFile(path.join(dir, 'other', 'a.gif'), 'other'),
    });
    // Two sources of one name added flat would write one output twice.
    fs.mkdirSync(path.join(dir, 'more'));
    fs.writeFileSync(path.join(dir, 'more', 'a.gif'), gifMaker.NoiseGif(4, 4, 2, 11));
    await Upload([path.join(dir, 'more', 'a.gif')]);
    await WaitProbed(4);
    await page.click('#select-all');
    assert.equal(await RunAndWait('#boomerang-selected'), 'Done: 3 made into boomerangs, 1 failed (listed below)');
    assert.deepEqual(await page.$$eval('#failures li', (lis) => lis.map((li) => li.textContent)),
                     ['a.gif (Boomerang): would overwrite the output of an earlier file']);
  });

  await Step('hostile files fail with zintaro-cli\'s reasons, a damaged one says so, the others finish', async () => {
    await DeleteAll();
    const files = [path.join(dir, 'cut.gif'), inputs.gif, path.join(dir, 'noise.gif'), path.join(dir, 'torn.gif')];
    const hostile = Cli(files, 'hostile');
    const reasons = hostile.reasons;
    await Upload(files);
    await WaitProbed(4);
    const summary = await RunAndWait('#reverse-selected');
    assert.equal(summary, 'Done: 2 reversed, 2 failed (listed below)');
    const listed = await page.$$eval('#failures li', (lis) => lis.map((li) => li.textContent));
    assert.deepEqual(listed, ['cut.gif (Reverse): ' + reasons['cut.gif'], 'noise.gif (Reverse): ' + reasons['noise.gif']]);
    assert.match(reasons['torn.gif'], /^damaged \(.+\); reversed what a viewer shows$/);
    assert.deepEqual(await page.$$eval('#damaged li', (lis) => lis.map((li) => li.textContent)),
                     ['torn.gif → Reverse-torn.gif: ' + reasons['torn.gif']]);
    const torn = await Download(Row('torn.gif') + ' a[download="Reverse-torn.gif"]');
    assert.ok(torn.bytes.equals(fs.readFileSync(path.join(hostile.out, 'Reverse-torn.gif'))));
    assert.ok(await page.$(Row('bars.gif') + ' a[download="Reverse-bars.gif"]'), 'the good file has its output');
    assert.equal(await page.$(Row('cut.gif') + ' a'), null);
    await Shot('5-failure');
  });

  await Step('WebP quality writes zintaro-cli --quality\'s lossy WebP; a wrong one runs nothing', async () => {
    await DeleteAll();
    await Upload([inputs.webp, inputs.gif]);
    await WaitProbed(2);
    await page.type('#quality', '150');
    await page.click('#boomerang-selected');
    assert.equal(await Text('#announce'), 'WebP quality is a whole number from 0 to 100, or empty for exact');
    assert.equal(await page.$(Row('spin.webp') + ' a'), null);
    await page.$eval('#quality', (input) => { input.value = ''; });
    await page.type('#quality', '40');
    assert.equal(await RunAndWait('#boomerang-selected'), 'Done: 2 files made into boomerangs');
    await page.$eval('#quality', (input) => { input.value = ''; });
    const lossy = Cli([inputs.webp, inputs.gif], 'quality', ['--boomerang', '--quality', '40']);
    for (const name of ['Boomerang-spin.webp', 'Boomerang-bars.gif']) {
      const got = await Download(Row(name.replace('Boomerang-', '')) + ' a[download="' + name + '"]');
      assert.ok(got.bytes.equals(fs.readFileSync(path.join(lossy.out, name))), name);
    }
    const exact = fs.readFileSync(path.join(cli.boomerang.out, 'Boomerang-spin.webp'));
    assert.ok(!fs.readFileSync(path.join(lossy.out, 'Boomerang-spin.webp')).equals(exact), 'quality 40 is lossy');
  });

  await Step('a file larger than the page\'s memory fails in words', async () => {
    await DeleteAll();
    await Upload([path.join(dir, 'huge.gif')]);
    await WaitProbed(1);
    assert.equal(await Text(Row('huge.gif') + ' .canvas'), '8000 × 8000 GIF');
    const summary = await RunAndWait('#reverse-selected');
    assert.equal(summary, 'Done: 0 reversed, 1 failed (listed below)');
    const reason = await Text('#failures li');
    const match = /^huge\.gif \(Reverse\): too large for the memory this page may use \((\d+) MB\)$/.exec(reason);
    assert.ok(match, reason);
    // zintaro-cli held to the same memory refuses it as well.
    const run = childProcess.spawnSync(args.cli, ['--max-memory', match[1] + 'M', '-q', '-d', work,
                                                  path.join(dir, 'huge.gif')], { encoding: 'utf8' });
    assert.match(run.stderr, /too large for the memory limit/);
  });

  await Step('Cancel stops the file in hand, offers nothing of it, and the page goes on', async () => {
    await DeleteAll();
    await Upload([path.join(dir, 'slow.gif'), inputs.gif]);
    await WaitProbed(2);
    await page.click(Row('bars.gif') + ' input[type=checkbox]');  // only slow.gif selected
    await page.click('#reverse-selected');
    await page.waitForFunction(() => {
      const bar = document.querySelector('tr[data-name="slow.gif"] progress');
      return bar && !bar.hidden && bar.value >= 1;
    }, { timeout: 60000, polling: 50 });
    await Shot('4-in-progress');
    await page.click('#cancel');
    assert.match(await Text('#announce'), /^Cancelled: 0 reversed, 0 failed, 1 stopped, 0 not started$/);
    assert.equal(await Text(Row('slow.gif') + ' .status'), 'cancelled; nothing written');
    assert.equal(await page.$(Row('slow.gif') + ' a'), null, 'no output offered for a cancelled file');
    assert.equal(await page.$eval('#download-zip', (element) => element.getAttribute('aria-disabled')), 'true');
    // The next run works as before.
    await page.click(Row('slow.gif') + ' input[type=checkbox]');
    await page.click(Row('bars.gif') + ' input[type=checkbox]');
    assert.equal(await RunAndWait('#reverse-selected'), 'Done: 1 file reversed');
    const got = await Download(Row('bars.gif') + ' a[download="Reverse-bars.gif"]');
    assert.ok(got.bytes.equals(fs.readFileSync(path.join(cli.reverse.out, 'Reverse-bars.gif'))));
  });

  await Step('with the server gone the page still reverses', async () => {
    StopServer(server);
    await new Promise((resolve) => server.once('exit', resolve));
    await Upload([path.join(dir, 'late.gif')]);
    await WaitProbed(3);
    await page.click('#select-all');
    await page.click(Row('slow.gif') + ' input[type=checkbox]');
    await page.click(Row('bars.gif') + ' input[type=checkbox]');
    assert.equal(await RunAndWait('#boomerang-selected'), 'Done: 1 file made into boomerangs');
    const cliBoomerang = Cli([path.join(dir, 'late.gif')], 'boomerang');
    const got = await Download(Row('late.gif') + ' a[download="Boomerang-late.gif"]');
    assert.ok(got.bytes.equals(fs.readFileSync(path.join(cliBoomerang.out, 'Boomerang-late.gif'))));
  });

  await Step('no request left the page\'s origin and nothing broke its policy', async () => {
    const foreign = requests.filter((address) => !address.startsWith(origin + '/') &&
                                                 !address.startsWith('blob:' + origin + '/') &&
                                                 !address.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.ok(requests.some((address) => address.endsWith('/engine/zintaro-engine.wasm')), 'the engine was fetched');
    assert.deepEqual(await page.evaluate(() => window.policyBreaches), []);
    assert.deepEqual(errors, []);
  });

  await browser.close();
  StopServer(server);

  // Firefox too, where it is installed (Debian's firefox-esr; not needed).
  if (fs.existsSync(args.firefox)) {
    await Step('Firefox: the outputs are zintaro-cli\'s bytes too', async () => {
      const served = await Serve();
      const firefox = await puppeteer.launch({ browser: 'firefox', executablePath: args.firefox, headless: true });
      try {
        const tab = await firefox.newPage();
        await tab.goto(served.url, { waitUntil: 'load' });
        await tab.waitForFunction(() => /^Ready/.test(document.getElementById('engine-state').textContent),
                                  { timeout: 30000 });
        const files = [inputs.gif, inputs.apng, inputs.webp];
        await (await tab.$('#pick-files')).uploadFile(...files);
        await tab.waitForFunction(() => [...document.querySelectorAll('#rows td.frames')]
          .filter((cell) => cell.textContent !== '…').length >= 3, { timeout: 30000 });
        await tab.click('#boomerang-selected');
        await tab.waitForFunction(() => /^Done/.test(document.getElementById('announce').textContent),
                                  { timeout: 60000 });
        assert.equal(await tab.$eval('#announce', (element) => element.textContent), 'Done: 3 files made into boomerangs');
        // The bytes each link offers: the Blob behind it, read in the page.
        const offered = await tab.evaluate(async () => {
          const out = {};
          for (const link of document.querySelectorAll('#rows a[download]')) {
            const output = AllOutputs().find((candidate) => candidate.url === link.href);
            const bytes = new Uint8Array(await output.blob.arrayBuffer());
            out[link.download] = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
          }
          return out;
        });
        const want = {};
        for (const file of files) {
          const name = 'Boomerang-' + path.basename(file);
          want[name] = fs.readFileSync(path.join(cli.boomerang.out, name)).toString('hex');
        }
        assert.deepEqual(Object.keys(offered), Object.keys(want));
        for (const name of Object.keys(want)) assert.ok(offered[name] === want[name], name + ' differs');
        await tab.screenshot({ path: path.join(shots, '6-firefox.png'), fullPage: true });
      } finally {
        await firefox.close();
        StopServer(served.server);
      }
    });
  } else {
    console.log('# ' + args.firefox + ' not found: the Firefox pass is left out');
  }
  console.log('# screenshots in ' + shots);
  console.log('1..' + count);
  // What the run made goes when it passed; the screenshots stay.
  if (!failures) {
    for (const name of fs.readdirSync(work)) {
      if (path.join(work, name) !== shots) fs.rmSync(path.join(work, name), { recursive: true, force: true });
    }
    if (args.shots) fs.rmSync(work, { recursive: true, force: true });
  }
  process.exitCode = failures ? 1 : 0;
}

Main().catch((error) => {
  console.log('not ok - ' + String(error.stack || error));
  process.exit(1);
});
