#!/usr/bin/env bash
# Builds the web page into dist/web/: the engine compiled to WebAssembly with
# Debian's emscripten (dist/web/engine/zintaro-engine.js and .wasm) and the
# page's own files (web/page/*), a folder any static host can serve.
#
#   build-web.sh [--node]
#
# --node also builds the engine for Node (build-web/web/engine/node/), which
# the check tests/web/engine-node.js runs beside zintaro-cli.
# The libraries come from scripts/build-wasm-libs.sh, built once and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
node_too=false
[ "${1:-}" = --node ] && node_too=true

need=()
for tool in emcc:emscripten node:nodejs cmake:cmake ninja:ninja-build pkg-config:pkg-config \
            dpkg-source:dpkg-dev; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

# emcc runs its tools under Node, which finds Debian's modules only here.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
if command -v ccache >/dev/null; then
  export EM_COMPILER_WRAPPER=ccache CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

prefix=$(scripts/build-wasm-libs.sh | tail -n 1)
# The libraries' own .pc files only, never the system's.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

# Libraries found in another prefix stay in CMake's cache: start it afresh.
if [ -f build-web/CMakeCache.txt ] && ! grep -qx "CMAKE_PREFIX_PATH:[A-Z]*=$prefix" build-web/CMakeCache.txt; then
  rm -f build-web/CMakeCache.txt
fi
emcmake cmake -S . -B build-web -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINTARO_WERROR=ON \
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
targets=(zintaro-engine)
$node_too && targets+=(zintaro-engine-node)
cmake --build build-web --target "${targets[@]}" --parallel "$(nproc)"

rm -rf dist/web
mkdir -p dist/web/engine
cp build-web/web/engine/worker/zintaro-engine.js build-web/web/engine/worker/zintaro-engine.wasm dist/web/engine/
if [ -d web/page ]; then
  cp -R web/page/. dist/web/
fi
echo "build-web: dist/web ($(du -sh dist/web | cut -f1))"
