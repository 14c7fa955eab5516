// Runs first inside the engine's factory in the page's worker build. The
// worker (dist/web/worker.js) loads the engine from its folder engine/, and
// emscripten looks for the .wasm beside the worker: so it looks in engine/,
// unless the page gives a locateFile of its own.
if (typeof importScripts === 'function' && !Module['locateFile']) {
  Module['locateFile'] = function (path, prefix) { return prefix + 'engine/' + path; };
}
