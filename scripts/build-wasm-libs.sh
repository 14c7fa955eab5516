#!/usr/bin/env bash
# Builds the C libraries the engine links (zlib, libpng, libwebp, LZ4,
# libimagequant, libdeflate) for WebAssembly with Debian's emcc, from Debian's
# own source packages, so the page runs the same library code as zintaro-cli.
# The result goes into a prefix outside the tree, named by a key of the
# packages' versions, emcc's version and this script's content; a second run
# with the same key reuses it. Prints the prefix on its last line.
#
#   build-wasm-libs.sh            build (or reuse) and print the prefix
#
# Emscripten's ports (-sUSE_ZLIB and the like) need a download, so none is used.
set -euo pipefail
cd "$(dirname "$0")/.."
script=$PWD/scripts/build-wasm-libs.sh

export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
cache_root=${ZINTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zintaro}/wasm
packages=(zlib libpng1.6 libwebp lz4 libimagequant libdeflate)

# Debian's source packages: a deb-src list of our own beside the system's,
# the same archives and suites, so apt-get source finds the versions the
# binary packages were built from.
src_list=/etc/apt/sources.list.d/zintaro-src.sources
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ ! -f "$src_list" ]; then
  "${sudo[@]}" tee "$src_list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${sudo[@]}" apt-get update -qq
fi

# The versions apt-get source would fetch: the .dsc names carry them.
dscs=()
# The list may be older than apt's last update: one update, then a second look.
apt-get source --print-uris -qq zlib >/dev/null 2>&1 || "${sudo[@]}" apt-get update -qq
for p in "${packages[@]}"; do
  dsc=$(apt-get source --print-uris -qq "$p" | awk '$2 ~ /\.dsc$/ {print $2; exit}')
  [ -n "$dsc" ] || { echo "build-wasm-libs: no source package for $p (deb-src list: $src_list)" >&2; exit 1; }
  dscs+=("$dsc")
done
emcc_version=$(emcc --version 2>/dev/null | head -n 1)
key=$( { printf '%s\n' "${dscs[@]}" "$emcc_version"; cat "$script"; } | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zintaro-wasm-libs.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib/pkgconfig" "$work/src"
chmod 755 "$work" "$work/src"  # apt-get source downloads as _apt where it can
jobs=$(nproc)
# -O2 as Debian builds them; no SIMD (wasm's is not assumed), no threads.
cflags=(-O2 -DNDEBUG)

echo "build-wasm-libs: fetching ${dscs[*]}" >&2
(cd "$work/src" && for p in "${packages[@]}"; do apt-get source -qq "$p" >/dev/null; done)
srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }

# compile <lib name> <include dirs...> -- <sources...>: one object a source,
# $jobs at a time, into lib<name>.a.
compile() {
  local name=$1; shift
  local incs=()
  while [ "$1" != -- ]; do incs+=("-I$1"); shift; done
  shift
  local obj=$work/obj/$name
  mkdir -p "$obj"
  # xargs hands each line's two fields to sh as $0 and $1.
  printf '%s\n' "$@" | awk -v o="$obj" '{n=$0; gsub("/", "_", n); sub(/\.c$/, ".o", n); print $0 " " o "/" n}' |
    ZT_FLAGS="${cflags[*]} ${incs[*]}" xargs -P "$jobs" -L 1 sh -c 'exec emcc $ZT_FLAGS -c "$0" -o "$1"' \
      2>"$work/$name.log" ||
    { cat "$work/$name.log" >&2; echo "build-wasm-libs: $name failed" >&2; exit 1; }
  emar rcs "$stage/lib/lib$name.a" "$obj"/*.o
}
# pc <name> <version> <libs> [requires]
pc() {
  cat >"$stage/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $1
Description: $1 for WebAssembly
Version: $2
Requires: ${4:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir}
EOF
}
version_of() { printf '%s\n' "${dscs[@]}" | awk -F_ -v p="$1" '$1 == p {sub(/\.dsc$/, "", $2); sub(/-[^-]*$/, "", $2); print $2}'; }

# at <dir> <files...>: the files' paths in dir.
at() { local dir=$1; shift; printf "$dir/%s\n" "$@"; }

d=$(srcdir zlib)
# What zlib's configure would set: unistd.h and stdarg.h are there.
sed -i 's|^#ifdef HAVE_UNISTD_H |#if 1 |; s|^#ifdef HAVE_STDARG_H |#if 1 |' "$d/zconf.h"
compile z "$d" -- $(at "$d" adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c \
  infback.c inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c)
cp "$d/zlib.h" "$d/zconf.h" "$stage/include/"
pc zlib "$(version_of zlib)" -lz

d=$(srcdir libpng1.6)
cp "$d/scripts/pnglibconf.h.prebuilt" "$d/pnglibconf.h"
compile png16 "$d" "$stage/include" -- $(at "$d" png.c pngerror.c pngget.c pngmem.c pngpread.c pngread.c \
  pngrio.c pngrtran.c pngrutil.c pngset.c pngtrans.c pngwio.c pngwrite.c pngwtran.c pngwutil.c)
cp "$d/png.h" "$d/pngconf.h" "$d/pnglibconf.h" "$stage/include/"
ln -s libpng16.a "$stage/lib/libpng.a"
pc libpng16 "$(version_of libpng1.6)" -lpng16 zlib
ln -s libpng16.pc "$stage/lib/pkgconfig/libpng.pc"

d=$(srcdir libwebp)
compile webp "$d" -- $(ls "$d"/src/dec/*.c "$d"/src/enc/*.c "$d"/src/dsp/*.c "$d"/src/utils/*.c "$d"/sharpyuv/*.c)
compile webpdemux "$d" -- $(at "$d/src/demux" demux.c anim_decode.c)
compile webpmux "$d" -- $(ls "$d"/src/mux/*.c)
mkdir -p "$stage/include/webp"
cp "$d"/src/webp/decode.h "$d"/src/webp/encode.h "$d"/src/webp/types.h "$d"/src/webp/demux.h \
  "$d"/src/webp/mux.h "$d"/src/webp/mux_types.h "$stage/include/webp/"
v=$(version_of libwebp)
pc libwebp "$v" -lwebp
pc libwebpdemux "$v" -lwebpdemux libwebp
pc libwebpmux "$v" -lwebpmux libwebp

d=$(srcdir lz4)
compile lz4 "$d/lib" -- "$d"/lib/lz4.c "$d"/lib/lz4hc.c "$d"/lib/lz4frame.c "$d"/lib/xxhash.c
cp "$d"/lib/lz4.h "$d"/lib/lz4hc.h "$d"/lib/lz4frame.h "$stage/include/"
pc liblz4 "$(version_of lz4)" -llz4

d=$(srcdir libimagequant)
# Debian builds it with its SSE code, whose sums run in another order than
# its plain C: Emscripten's SSE intrinsics (on WebAssembly SIMD) give the
# same colours as zintaro-cli. __amd64 only answers its check for SSE.
# Its qsort of palette entries meets equal keys, which glibc's qsort (a merge
# sort) keeps in order and musl's does not: a stable sort of our own in its place.
cat >"$d/zt_stable_qsort.c" <<'EOF'
#include <stdlib.h>
#include <string.h>

/* A merge sort: elements that compare equal keep their order, as glibc's qsort keeps them. */
static void merge_sort(char *base, char *tmp, size_t n, size_t size, int (*cmp)(const void *, const void *)) {
    if (n < 2) return;
    const size_t n1 = n / 2;
    char *b2 = base + n1 * size;
    merge_sort(base, tmp, n1, size, cmp);
    merge_sort(b2, tmp, n - n1, size, cmp);
    char *b1 = base, *end1 = b2, *end2 = base + n * size, *out = tmp;
    while (b1 < end1 && b2 < end2) {
        if (cmp(b1, b2) <= 0) { memcpy(out, b1, size); b1 += size; }
        else { memcpy(out, b2, size); b2 += size; }
        out += size;
    }
    memcpy(out, b1, (size_t)(end1 - b1));
    out += end1 - b1;
    memcpy(base, tmp, (size_t)(out - tmp));
}

void zt_stable_qsort(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *)) {
    if (n < 2 || size == 0) return;
    char *tmp = malloc(n * size);
    if (!tmp) abort();
    merge_sort(base, tmp, n, size, cmp);
    free(tmp);
}
EOF
cflags=(-O2 -DNDEBUG -DUSE_SSE=1 -D__amd64 -msse -msimd128 -Dqsort=zt_stable_qsort)
compile imagequant "$d" -- $(at "$d" libimagequant.c blur.c mediancut.c mempool.c nearest.c pam.c kmeans.c \
  zt_stable_qsort.c)
cflags=(-O2 -DNDEBUG)
cp "$d/libimagequant.h" "$stage/include/"
pc imagequant "$(version_of libimagequant)" -limagequant

d=$(srcdir libdeflate)
compile deflate "$d" -- $(ls "$d"/lib/*.c)
cp "$d/libdeflate.h" "$stage/include/"
pc libdeflate "$(version_of libdeflate)" -ldeflate

printf '%s\n' "${dscs[@]}" "$emcc_version" >"$stage/versions.txt"
touch "$stage/.complete"
mkdir -p "$cache_root"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "$prefix"
