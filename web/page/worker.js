'use strict';
// One engine in one worker: it probes or reverses one file at a time, as the
// page asks, and gives each output with its CRC-32 (for the zip of all
// outputs). The page hands over the scripts (URLs) and, when it
// compiled the engine once for every worker, the compiled module itself, so a
// new worker needs nothing from the network.

let engine = null;
let job = null;          // the file in hand: {id, lastSent}
let slot = 0;            // each file its own /in/<n> and /out/<n>
const kProgressGap = 50; // ms between two progress messages of a file

function Message(error) {
  return String((error && error.message) || error || 'unknown error');
}

function OnProgress(done, total) {
  if (!job) return;
  const now = performance.now();
  if (done < total && now - job.lastSent < kProgressGap) return;
  job.lastSent = now;
  postMessage({ type: 'progress', id: job.id, done, total });
}

async function Start(message) {
  importScripts(message.zipScript, message.engineScript);
  const options = {
    onProgress: OnProgress,
    print: () => {},
    printErr: () => {},
    locateFile: (path) => new URL(path, message.engineBase).href,
  };
  if (message.wasmModule) {
    const compiled = message.wasmModule;
    options.instantiateWasm = (imports, receive) => {
      WebAssembly.instantiate(compiled, imports).then(
        (instance) => receive(instance, compiled),
        (error) => postMessage({ type: 'broken', error: Message(error) }));
      return {};
    };
  }
  engine = await self.ZintaroEngine(options);
  for (const folder of ['/in', '/out']) {
    if (!engine.FS.analyzePath(folder).exists) engine.FS.mkdir(folder);
  }
}

function RemoveTree(path) {
  const FS = engine.FS;
  if (!FS.analyzePath(path).exists) return;
  for (const name of FS.readdir(path)) {
    if (name === '.' || name === '..') continue;
    const child = path + '/' + name;
    if (FS.isDir(FS.stat(child).mode)) RemoveTree(child);
    else FS.unlink(child);
  }
  FS.rmdir(path);
}

// Writes the file into the engine's file system, runs `work` on its path and
// takes both folders away again, whatever happens, so memory is given back.
async function WithInput(message, work) {
  const n = ++slot;
  const inFolder = '/in/' + n;
  const outFolder = '/out/' + n;
  const bytes = new Uint8Array(await message.file.arrayBuffer());
  try {
    engine.FS.mkdir(inFolder);
    engine.FS.mkdir(outFolder);
    const path = inFolder + '/' + message.name;
    engine.FS.writeFile(path, bytes);
    return work(path, outFolder);
  } finally {
    RemoveTree(inFolder);
    RemoveTree(outFolder);
  }
}

function Probe(path) {
  return JSON.parse(engine.ccall('zt_probe', 'string', ['string'], [path]));
}

function Reverse(path, outFolder, options) {
  const started = performance.now();
  const result = JSON.parse(engine.ccall('zt_reverse', 'string', ['string', 'string', 'string'],
                                         [path, outFolder, JSON.stringify(options)]));
  const engineMs = performance.now() - started;
  let bytes = null;
  if (result.status === 'written') bytes = engine.FS.readFile(result.output);
  return { result, bytes, crc: bytes ? ZipCrc32(bytes) : 0, engineMs };
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === 'start') {
    try {
      await Start(message);
      postMessage({ type: 'ready' });
    } catch (error) {
      postMessage({ type: 'broken', error: Message(error) });
    }
    return;
  }
  job = { id: message.id, lastSent: -Infinity };
  try {
    if (message.type === 'probe') {
      const info = await WithInput(message, (path) => Probe(path));
      postMessage({ type: 'probed', id: message.id, info });
    } else if (message.type === 'reverse') {
      const { result, bytes, crc, engineMs } =
        await WithInput(message, (path, out) => Reverse(path, out, message.options));
      postMessage({ type: 'reversed', id: message.id, result, bytes, crc, engineMs }, bytes ? [bytes.buffer] : []);
    }
  } catch (error) {
    // The engine stopped where it could not say why in its own words (an
    // abort, memory it could not grow): this worker is done for.
    postMessage({ type: 'broken', id: message.id, error: Message(error) });
  } finally {
    job = null;
  }
};
