'use strict';
// The page: the list of files, the runs of Reverse Selected and Boomerang
// Selected on workers (one file a worker, as many workers as cores), and the
// outputs offered as pictures, downloads, one zip or a folder's files.

const kPrefixes = { reverse: 'Reverse-', boomerang: 'Boomerang-' };
const kVerbs = { reverse: 'Reverse', boomerang: 'Boomerang' };
const kPreviewPixels = 16 * 1024 * 1024;     // larger canvases get no picture
const kKeepWorkerBytes = 256 * 1024 * 1024;  // a worker after a larger file is let go

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// The engine, fetched and compiled once when the page loads, so that every
// worker started later (after a Cancel too) needs nothing from the network.

const boot = {
  workerUrl: 'worker.js',
  engineUrl: new URL('engine/zintaro-engine.js', location.href).href,
  engineBase: new URL('engine/', location.href).href,
  zipUrl: new URL('zip.js', location.href).href,
  wasmModule: null,
};

async function FetchBytes(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(path + ': ' + response.status + ' ' + response.statusText);
  return response.arrayBuffer();
}

const engineReady = (async () => {
  try {
    const [workerText, zipText, engineText, wasmBytes] = await Promise.all([
      FetchBytes('worker.js'), FetchBytes('zip.js'), FetchBytes('engine/zintaro-engine.js'),
      FetchBytes('engine/zintaro-engine.wasm')]);
    boot.wasmModule = await WebAssembly.compile(wasmBytes);
    const script = (bytes) => URL.createObjectURL(new Blob([bytes], { type: 'text/javascript' }));
    boot.workerUrl = script(workerText);
    boot.zipUrl = script(zipText);
    boot.engineUrl = script(engineText);
    // A worker made now shows the engine starts; it probes the first files.
    await Probing.Worker().ready;
  } catch (error) {
    // A host whose policy refuses workers from this page's own copies: each
    // worker loads the files itself (and needs the network to start).
    boot.workerUrl = 'worker.js';
    boot.zipUrl = new URL('zip.js', location.href).href;
    boot.engineUrl = new URL('engine/zintaro-engine.js', location.href).href;
    boot.wasmModule = null;
    if (Probing.handle) Retire(Probing.handle);
    Probing.handle = null;
    await Probing.Worker().ready;
  }
})();

function NewEngineWorker() {
  const worker = new Worker(boot.workerUrl);
  const handle = { worker, ask: null, dead: false };
  handle.ready = new Promise((resolve, reject) => {
    worker.onmessage = (event) => {
      const message = event.data;
      if (!handle.ask) {
        if (message.type === 'ready') resolve();
        else if (message.type === 'broken') reject(new Error(message.error));
        return;
      }
      handle.ask(message);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      const error = new Error(event.message || 'the engine stopped unexpectedly');
      if (handle.ask) handle.ask({ type: 'broken', error: error.message });
      else reject(error);
      Retire(handle);
    };
  });
  worker.postMessage({ type: 'start', engineScript: boot.engineUrl, engineBase: boot.engineBase,
                       zipScript: boot.zipUrl, wasmModule: boot.wasmModule });
  return handle;
}

function Retire(handle) {
  handle.dead = true;
  handle.worker.terminate();
}

// Sends one job; resolves with the worker's answer ('probed', 'reversed') and
// rejects with the reason when the engine broke; progress goes to onProgress.
function Ask(handle, message, onProgress) {
  return new Promise((resolve, reject) => {
    handle.ask = (answer) => {
      if (answer.type === 'progress') {
        if (onProgress) onProgress(answer.done, answer.total);
        return;
      }
      handle.ask = null;
      if (answer.type === 'broken') {
        Retire(handle);
        reject(new Error(answer.error));
      } else {
        resolve(answer);
      }
    };
    handle.worker.postMessage(message);
  });
}

// ---------------------------------------------------------------------------
// The list.

let nextId = 1;
const entries = [];          // in the order added
let run = null;              // the run in hand, or null

function FormatSize(bytes) {
  if (bytes < 1024) return bytes + ' B';
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (value < 10 ? value.toFixed(1) : Math.round(value)) + ' ' + units[unit];
}

function Plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

function Announce(text) { $('announce').textContent = text; }

function AddFiles(items) {
  let added = 0;
  for (const { file, dir } of items) {
    const key = dir + file.name + '\n' + file.size + '\n' + file.lastModified;
    if (entries.some((entry) => entry.key === key)) continue;  // given twice: listed once
    const entry = { id: nextId++, file, name: file.name, dir, key, size: file.size, selected: true,
                    probe: null, state: 'idle', progress: null, outputs: {}, failure: null };
    entries.push(entry);
    MakeRow(entry);
    Probing.Add(entry);
    added++;
  }
  if (added) Announce(Plural(added, 'file', 'files') + ' added');
  Refresh();
}

function MakeRow(entry) {
  const row = document.createElement('tr');
  row.dataset.name = entry.dir + entry.name;
  const cells = {};
  for (const name of ['pick', 'name', 'size', 'frames', 'canvas', 'progress', 'source', 'results']) {
    cells[name] = document.createElement('td');
    cells[name].className = name;
    row.appendChild(cells[name]);
  }
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'pick-' + entry.id;
  box.checked = entry.selected;
  box.addEventListener('change', () => { entry.selected = box.checked; Refresh(); });
  cells.pick.appendChild(box);
  const label = document.createElement('label');
  label.htmlFor = box.id;
  label.textContent = entry.dir + entry.name;
  cells.name.appendChild(label);
  cells.size.textContent = FormatSize(entry.size);
  cells.size.classList.add('number');
  cells.frames.classList.add('number');
  cells.frames.textContent = '…';
  const bar = document.createElement('progress');
  bar.hidden = true;
  bar.setAttribute('aria-label', 'Frames of ' + entry.name);
  const status = document.createElement('span');
  status.className = 'status';
  cells.progress.append(bar, status);
  entry.view = { row, box, cells, bar, status };
  $('rows').appendChild(row);
}

function ShowProbe(entry) {
  const { cells } = entry.view;
  const info = entry.probe;
  if (info.ok) {
    cells.frames.textContent = String(info.frames);
    cells.canvas.textContent = info.width + ' × ' + info.height + ' ' + info.format;
    if (info.width * info.height <= kPreviewPixels) {
      entry.sourceUrl = URL.createObjectURL(entry.file);
      cells.source.appendChild(Picture(entry.sourceUrl, entry.name, info));
    }
  } else {
    cells.frames.textContent = '–';
    cells.canvas.textContent = '–';
    SetStatus(entry, info.error, 'failed');
  }
}

// Small canvases are drawn larger, pixel by pixel.
function Picture(url, name, info) {
  const img = document.createElement('img');
  img.className = 'preview' + (info && info.width < 112 && info.height < 84 ? ' pixels' : '');
  img.src = url;
  img.alt = name;
  img.loading = 'lazy';
  return img;
}

function SetStatus(entry, text, kind) {
  entry.view.status.textContent = text;
  entry.view.status.className = 'status' + (kind ? ' ' + kind : '');
}

function ShowProgress(entry, done, total) {
  entry.progress = { done, total };
  const bar = entry.view.bar;
  bar.hidden = false;
  if (total > 0) {
    bar.max = total;
    bar.value = done;
  } else {
    bar.removeAttribute('value');
  }
  SetStatus(entry, total > 0 ? 'frame ' + done + ' of ' + total : 'starting');
  ShowRunLine();
}

function ShowOutputs(entry) {
  const cell = entry.view.cells.results;
  cell.textContent = '';
  for (const order of ['reverse', 'boomerang']) {
    const output = entry.outputs[order];
    if (!output) continue;
    const box = document.createElement('div');
    box.className = 'result';
    if (output.preview) box.appendChild(Picture(output.url, output.name, entry.probe));
    const link = document.createElement('a');
    link.href = output.url;
    link.download = output.name;
    link.textContent = output.name;
    link.title = 'Download ' + output.name + ' (' + FormatSize(output.blob.size) + ')';
    box.appendChild(link);
    cell.appendChild(box);
  }
}

function DropOutputs(entry) {
  for (const output of Object.values(entry.outputs)) URL.revokeObjectURL(output.url);
  entry.outputs = {};
}

function DeleteSelected() {
  if (run) return;
  const gone = entries.filter((entry) => entry.selected);
  for (const entry of gone) {
    DropOutputs(entry);
    if (entry.sourceUrl) URL.revokeObjectURL(entry.sourceUrl);
    Probing.Drop(entry);
    entry.view.row.remove();
    entries.splice(entries.indexOf(entry), 1);
  }
  if (gone.length) Announce(Plural(gone.length, 'file', 'files') + ' taken out of the list');
  Refresh();
}

function SelectAll() {
  for (const entry of entries) entry.selected = true;
  Refresh();
}

function AllOutputs() {
  const outputs = [];
  for (const entry of entries) {
    for (const order of ['reverse', 'boomerang']) if (entry.outputs[order]) outputs.push(entry.outputs[order]);
  }
  return outputs;
}

// Buttons, rows and the lists of failures, damage and notes as the state is.
function Refresh() {
  const selected = entries.filter((entry) => entry.selected);
  $('empty').hidden = entries.length > 0;
  $('list').hidden = entries.length === 0;
  for (const entry of entries) {
    entry.view.box.checked = entry.selected;
    entry.view.row.classList.toggle('selected', entry.selected);
  }
  $('select-all').disabled = entries.length === 0;
  $('delete-selected').disabled = !!run || selected.length === 0;
  $('reverse-selected').disabled = !!run || selected.length === 0;
  $('boomerang-selected').disabled = !!run || selected.length === 0;
  $('cancel').disabled = !run;
  const outputs = AllOutputs();
  OfferZip(outputs);
  $('save-folder').disabled = !!run || outputs.length === 0;

  const failures = entries.filter((entry) => entry.failure);
  FillList('failures', failures, (entry, li) => {
    li.append(entry.dir + entry.name + ' (' + kVerbs[entry.failure.order] + '): ');
    const reason = document.createElement('span');
    reason.className = 'reason';
    reason.textContent = entry.failure.reason;
    li.appendChild(reason);
  });
  $('problems').hidden = failures.length === 0;
  const damaged = outputs.filter((output) => output.damage.length);
  FillList('damaged', damaged, (output, li) => {
    li.textContent = output.source + ' → ' + output.name + ': damaged (' + output.damage.join('; ') +
                     '); reversed what a viewer shows';
  });
  $('damage').hidden = damaged.length === 0;
  const noted = outputs.filter((output) => output.notes.length);
  FillList('notes', noted, (output, li) => { li.textContent = output.name + ': ' + output.notes.join('; '); });
  $('remarks').hidden = noted.length === 0;
}

function FillList(id, items, fill) {
  const list = $(id);
  list.textContent = '';
  for (const item of items) {
    const li = document.createElement('li');
    fill(item, li);
    list.appendChild(li);
  }
}

// ---------------------------------------------------------------------------
// Probing: one worker reads each added file's frame count and canvas, in turn.

const Probing = {
  queue: [],
  handle: null,
  busy: false,
  Worker() {
    if (!this.handle || this.handle.dead) this.handle = NewEngineWorker();
    return this.handle;
  },
  Add(entry) {
    this.queue.push(entry);
    this.Next();
  },
  Drop(entry) {
    const at = this.queue.indexOf(entry);
    if (at >= 0) this.queue.splice(at, 1);
  },
  async Next() {
    if (this.busy || this.queue.length === 0) return;
    this.busy = true;
    const entry = this.queue.shift();
    try {
      await engineReady;
      const handle = this.Worker();
      await handle.ready;
      const answer = await Ask(handle, { type: 'probe', id: entry.id, file: entry.file, name: entry.name });
      entry.probe = answer.info;
    } catch (error) {
      entry.probe = { ok: false, error: EngineTrouble(error) };
    }
    if (entries.includes(entry)) ShowProbe(entry);
    this.busy = false;
    this.Next();
  },
};

function EngineTrouble(error) {
  const text = String((error && error.message) || error);
  if (/memory|allocat|RangeError/i.test(text)) {
    return 'too large for the memory this page may use (' + text + ')';
  }
  return 'the engine stopped: ' + text;
}

// ---------------------------------------------------------------------------
// A run: the selected files on workers, as many at once as the machine has
// cores, fewer when their canvases would not fit the memory together.

const idleWorkers = [];

// One worker a core; ?workers=N in the address sets another number (the
// benchmark measures one).
const kWorkersAsked = Number(new URLSearchParams(location.search).get('workers'));

function Concurrency() {
  if (Number.isInteger(kWorkersAsked) && kWorkersAsked > 0) return kWorkersAsked;
  return Math.max(1, navigator.hardwareConcurrency || 2);
}

function MemoryBudget() { return (navigator.deviceMemory || 4) * 1024 * 1024 * 1024 / 2; }

function Estimate(entry) {
  const info = entry.probe;
  const canvas = info && info.ok ? info.width * info.height * 4 : 0;
  return 3 * canvas + 2 * entry.size;
}

function TakeWorker() {
  while (idleWorkers.length) {
    const handle = idleWorkers.pop();
    if (!handle.dead) return handle;
  }
  return NewEngineWorker();
}

function Quality() {
  const text = $('quality').value.trim();
  if (text === '') return null;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 0 || value > 100) return undefined;
  return value;
}

function StartRun(order) {
  if (run) return;
  const quality = Quality();
  if (quality === undefined) {
    Announce('WebP quality is a whole number from 0 to 100, or empty for exact');
    $('quality').focus();
    return;
  }
  const chosen = entries.filter((entry) => entry.selected);
  if (!chosen.length) return;
  run = { order, options: { boomerang: order === 'boomerang', quality, strict: false },
          queue: [], running: new Map(), total: chosen.length, done: 0, failed: 0, stopped: 0,
          notStarted: 0, memory: 0 };
  // Two files that would give one output name (same name, from different
  // folders dropped flat) write it once; the later one is refused.
  const claims = new Map();
  for (const entry of entries) {
    if (!entry.selected && entry.outputs[order]) claims.set(entry.outputs[order].path, entry);
  }
  for (const entry of chosen) {
    DropOutput(entry, order);
    entry.failure = null;
    const path = entry.dir + kPrefixes[order] + entry.name;
    if (claims.has(path)) {
      Fail(entry, 'would overwrite the output of an earlier file');
      continue;
    }
    claims.set(path, entry);
    entry.state = 'waiting';
    entry.view.bar.hidden = true;
    SetStatus(entry, 'waiting');
    run.queue.push(entry);
  }
  Announce((order === 'boomerang' ? 'Making boomerangs of ' : 'Reversing ') + Plural(chosen.length, 'file', 'files'));
  Refresh();
  Pump();
}

function DropOutput(entry, order) {
  const output = entry.outputs[order];
  if (!output) return;
  URL.revokeObjectURL(output.url);
  delete entry.outputs[order];
  ShowOutputs(entry);
}

function Fail(entry, reason) {
  entry.state = 'failed';
  entry.failure = { order: run.order, reason };
  entry.view.bar.hidden = true;
  SetStatus(entry, reason, 'failed');
  run.failed++;
}

function Pump() {
  if (!run) return;
  while (run.queue.length && run.running.size < Concurrency()) {
    const entry = run.queue[0];
    const need = Estimate(entry);
    if (run.running.size > 0 && run.memory + need > MemoryBudget()) break;
    run.queue.shift();
    StartFile(entry, need);
  }
  if (run.queue.length === 0 && run.running.size === 0) EndRun();
}

async function StartFile(entry, need) {
  const current = run;
  const job = { entry, need, handle: null };
  current.running.set(entry.id, job);
  current.memory += need;
  entry.state = 'running';
  const started = performance.now();
  ShowProgress(entry, 0, entry.probe && entry.probe.ok ? entry.probe.frames : 0);
  let answer = null;
  let trouble = null;
  try {
    await engineReady;
    job.handle = TakeWorker();
    await job.handle.ready;
    if (current.cancelled) return;
    answer = await Ask(job.handle, { type: 'reverse', id: entry.id, file: entry.file, name: entry.name,
                                     options: current.options },
                       (done, total) => { if (!current.cancelled) ShowProgress(entry, done, total); });
  } catch (error) {
    trouble = error;
  }
  if (current.cancelled) return;  // Cancel has said what became of it
  current.running.delete(entry.id);
  current.memory -= need;
  if (job.handle && !job.handle.dead) {
    if (need > kKeepWorkerBytes || idleWorkers.length >= Concurrency()) Retire(job.handle);
    else idleWorkers.push(job.handle);
  }
  // How long the file took in the page (its worker's start, its bytes in
  // and out), and of that the engine's own reversal.
  entry.view.row.dataset.milliseconds = String(Math.round(performance.now() - started));
  if (answer) entry.view.row.dataset.engineMilliseconds = String(Math.round(answer.engineMs));
  if (trouble) {
    Fail(entry, EngineTrouble(trouble));
  } else {
    Finished(entry, answer);
  }
  ShowRunLine();
  Refresh();
  Pump();
}

function Finished(entry, answer) {
  const result = answer.result;
  if (result.status !== 'written' || !answer.bytes) {
    Fail(entry, result.error || result.status);
    return;
  }
  const order = run.order;
  const blob = new Blob([answer.bytes], { type: answer.bytes.length ? MimeOf(result.name) : '' });
  const info = entry.probe;
  const output = {
    source: entry.dir + entry.name, name: result.name, path: entry.dir + result.name, blob, crc: answer.crc,
    url: URL.createObjectURL(blob), frames: result.frames, damage: result.damage || [], notes: result.notes || [],
    preview: !!(info && info.ok && info.width * info.height <= kPreviewPixels),
  };
  entry.outputs[order] = output;
  entry.state = 'done';
  entry.view.bar.hidden = true;
  const damaged = output.damage.length > 0;
  SetStatus(entry, kVerbs[order] + ': ' + (damaged ? 'damaged; ' : '') + Plural(output.frames, 'frame', 'frames') +
            ' written',
            damaged ? 'damaged' : '');
  ShowOutputs(entry);
  run.done++;
}

function MimeOf(name) {
  const lower = name.toLowerCase();
  if (lower.endsWith('.gif')) return 'image/gif';
  if (lower.endsWith('.webp')) return 'image/webp';
  if (lower.endsWith('.png') || lower.endsWith('.apng')) return 'image/png';
  return 'application/octet-stream';
}

function ShowRunLine() {
  if (!run) return;
  const parts = [];
  for (const { entry } of run.running.values()) {
    const p = entry.progress;
    parts.push(entry.name + (p && p.total ? ': frame ' + p.done + ' of ' + p.total : ''));
  }
  const finished = run.done + run.failed;
  $('progress-line').textContent = finished + ' of ' + run.total + ' files finished' +
                                   (parts.length ? '; in hand: ' + parts.join(', ') : '');
}

function Cancel() {
  if (!run) return;
  const current = run;
  current.cancelled = true;
  for (const job of current.running.values()) {
    if (job.handle) Retire(job.handle);
    const entry = job.entry;
    entry.state = 'cancelled';
    entry.view.bar.hidden = true;
    SetStatus(entry, 'cancelled; nothing written');
    current.stopped++;
  }
  for (const entry of current.queue) {
    entry.state = 'idle';
    SetStatus(entry, 'not started');
    current.notStarted++;
  }
  current.running.clear();
  current.queue = [];
  EndRun();
}

function EndRun() {
  const current = run;
  run = null;
  // Workers keep the memory they grew to: let them go until the next run.
  while (idleWorkers.length) Retire(idleWorkers.pop());
  $('progress-line').textContent = '';
  const verb = current.order === 'boomerang' ? 'made into boomerangs' : 'reversed';
  let text;
  if (current.cancelled) {
    text = 'Cancelled: ' + current.done + ' ' + verb + ', ' + current.failed + ' failed, ' +
           current.stopped + ' stopped, ' + current.notStarted + ' not started';
  } else if (current.failed === 0) {
    text = 'Done: ' + Plural(current.done, 'file', 'files') + ' ' + verb;
  } else {
    text = 'Done: ' + current.done + ' ' + verb + ', ' + current.failed + ' failed (listed below)';
  }
  Announce(text);
  Refresh();
}

// ---------------------------------------------------------------------------
// All outputs at once: one zip, or the files written into a chosen folder.

// The zip is a link like each output's, made anew when the outputs change:
// it refers to the outputs' own bytes, so making it costs only its headers.
let zipOutputs = null;

function OfferZip(outputs) {
  const link = $('download-zip');
  const same = zipOutputs && zipOutputs.length === outputs.length &&
               zipOutputs.every((output, i) => output === outputs[i]);
  if (same && !run) return;
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
  link.setAttribute('aria-disabled', 'true');
  link.tabIndex = -1;
  zipOutputs = null;
  if (run || !outputs.length) return;
  try {
    const zip = MakeZip(outputs.map((output) => ({ name: output.path, blob: output.blob, crc: output.crc })));
    link.href = URL.createObjectURL(zip);
    link.setAttribute('aria-disabled', 'false');
    link.tabIndex = 0;
    link.title = Plural(outputs.length, 'file', 'files') + ', ' + FormatSize(zip.size);
    zipOutputs = outputs;
  } catch (error) {
    link.title = 'No zip: ' + error.message;
  }
}

async function SaveToFolder() {
  const outputs = AllOutputs();
  if (!outputs.length) return;
  let folder;
  try {
    folder = await window.showDirectoryPicker({ id: 'zintaro-outputs', mode: 'readwrite' });
  } catch (error) {
    if (error.name !== 'AbortError') Announce('No folder: ' + error.message);
    return;
  }
  let saved = 0;
  const problems = [];
  for (const output of outputs) {
    try {
      let into = folder;
      const parts = output.path.split('/');
      for (const part of parts.slice(0, -1)) into = await into.getDirectoryHandle(part, { create: true });
      const handle = await into.getFileHandle(parts[parts.length - 1], { create: true });
      const writable = await handle.createWritable();
      await writable.write(output.blob);
      await writable.close();
      saved++;
    } catch (error) {
      problems.push(output.path + ': ' + error.message);
    }
  }
  Announce(Plural(saved, 'file', 'files') + ' saved' + (folder.name ? ' in ' + folder.name : '') +
           (problems.length ? '; not saved: ' + problems.join('; ') : ''));
}

// ---------------------------------------------------------------------------
// Adding: the pickers, and drops of files and folders.

function FromPicker(input) {
  const items = [];
  for (const file of input.files) {
    const relative = file.webkitRelativePath || '';
    const dir = relative.includes('/') ? relative.slice(0, relative.lastIndexOf('/') + 1) : '';
    items.push({ file, dir });
  }
  input.value = '';
  AddFiles(items);
}

function ReadEntries(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function Walk(entry, dir, items) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    items.push({ file, dir });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const children = await ReadEntries(reader);  // in batches until an empty one
      if (!children.length) break;
      for (const child of children) await Walk(child, dir + entry.name + '/', items);
    }
  }
}

async function FromDrop(dataTransfer) {
  const items = [];
  const walks = [];
  const plain = [];
  for (const item of dataTransfer.items || []) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) walks.push(entry);
    else plain.push(item.getAsFile());
  }
  if (!walks.length && !plain.length) for (const file of dataTransfer.files) plain.push(file);
  try {
    for (const entry of walks) await Walk(entry, '', items);
  } catch (error) {
    Announce('A dropped folder could not be read: ' + error.message);
  }
  for (const file of plain) if (file) items.push({ file, dir: '' });
  AddFiles(items);
}

function Wire() {
  $('add-files').addEventListener('click', () => $('pick-files').click());
  $('add-folder').addEventListener('click', () => $('pick-folder').click());
  $('pick-files').addEventListener('change', (event) => FromPicker(event.target));
  $('pick-folder').addEventListener('change', (event) => FromPicker(event.target));
  $('select-all').addEventListener('click', SelectAll);
  $('delete-selected').addEventListener('click', DeleteSelected);
  $('reverse-selected').addEventListener('click', () => StartRun('reverse'));
  $('boomerang-selected').addEventListener('click', () => StartRun('boomerang'));
  $('cancel').addEventListener('click', Cancel);
  if (typeof window.showDirectoryPicker === 'function') {
    $('save-folder').hidden = false;
    $('save-folder').addEventListener('click', SaveToFolder);
  }
  $('list').addEventListener('keydown', (event) => {
    if (event.key === 'Delete') {
      event.preventDefault();
      DeleteSelected();
    } else if (event.key === 'a' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      SelectAll();
    }
  });
  // Dropped anywhere on the page; the drop zone shows it is welcome.
  const zone = $('drop');
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    zone.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) zone.classList.remove('over');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('over');
    FromDrop(event.dataTransfer);
  });
  engineReady.then(
    () => { $('engine-state').textContent = 'Ready: the engine runs in this page, on ' +
                                            Plural(Concurrency(), 'core', 'cores') + '.'; },
    (error) => { $('engine-state').textContent = 'The engine could not be loaded: ' + error.message; });
  Refresh();
}

Wire();
