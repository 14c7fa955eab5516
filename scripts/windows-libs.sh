#!/usr/bin/env bash
# Cross-builds the libraries of the Windows programs and their tests from
# Debian's source packages, at Debian's versions, as static x86-64 libraries
# with MinGW-w64 (POSIX threads): libpng, LZ4, libwebp, libimagequant,
# libdeflate, giflib (the tests' reference reader) and GoogleTest. zlib is
# Debian's own build for MinGW (libz-mingw-w64-dev).
#
# The prefix lives outside the tree, under
#   ${ZINTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zintaro}/windows-x64/<key>
# where the key changes with the source versions, the compiler's version and
# this script's own content; a second run finds it made and only prints it.
# Prints the prefix (and nothing else) on standard output.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
log() { echo "windows-libs: $*" >&2; }

"$here/setup.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev >&2

sources=(libpng1.6 lz4 libwebp libimagequant libdeflate giflib googletest)
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's source packages come through a source list of our own: the same
# archives and suites as the system's binary packages, as deb-src.
src_list=/etc/apt/sources.list.d/zintaro-src.sources
if [ ! -f "$src_list" ]; then
  system_list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$system_list" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$system_list" | $SUDO tee "$src_list" >/dev/null
  else
    # An older system keeps its archives in sources.list, one line each.
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/zintaro-src.list >/dev/null
  fi
  $SUDO apt-get update -q >&2
fi

# The version apt would fetch of each source package ("name=version").
wanted=()
for s in "${sources[@]}"; do
  dsc=$(apt-get source --only-source --print-uris -q "$s" 2>/dev/null | grep -o "'[^']*\.dsc'" | head -n1 || true)
  if [ -z "$dsc" ]; then
    $SUDO apt-get update -q >&2
    dsc=$(apt-get source --only-source --print-uris -q "$s" | grep -o "'[^']*\.dsc'" | head -n1)
  fi
  version=$(basename "${dsc//\'/}" .dsc)
  version=${version#*_}
  version=${version//%2b/+}
  version=${version//%3a/:}
  wanted+=("$s=$version")
done
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
compiler_version=$($cxx -dumpfullversion)

key=$( { printf '%s\n' "${wanted[@]}" "zlib=$zlib_version" "gcc=$compiler_version"
         cat "$0" "$here/../cmake/MinGW-w64-x86_64.cmake" "$here"/windows/*; } | sha256sum | cut -c1-16)
cache=${ZINTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zintaro}
prefix="$cache/windows-x64/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building into $prefix: ${wanted[*]}"
rm -rf "$prefix"
mkdir -p "$cache/windows-x64"
work=$(mktemp -d "$cache/windows-x64/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix"/{lib/pkgconfig,include,share/licenses}

launcher=()
cc_run=("$cc")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cc_run=(ccache "$cc")
fi
jobs=$(nproc)

cd "$work"
for w in "${wanted[@]}"; do
  apt-get source --only-source -q "$w" >/dev/null
done
src() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

# Each library's licence, as Debian states it.
for s in "${sources[@]}"; do
  mkdir -p "$prefix/share/licenses/$s"
  cp "$(src "$s")/debian/copyright" "$prefix/share/licenses/$s/copyright"
done
mkdir -p "$prefix/share/licenses/zlib"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib/copyright"

# One CMake project: configured with our toolchain, installed into the prefix.
cmake_build() {
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/build-win" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/MinGW-w64-x86_64.cmake" \
    -DZINTARO_WINDOWS_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$dir/build-win" --parallel "$jobs" >&2
  cmake --install "$dir/build-win" >&2
}

# C files compiled straight into one static library.
c_library() {
  local name=$1 dir=$2
  shift 2
  local flags=() files=() objects=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do flags+=("$1"); shift; done
  shift
  files=("$@")
  mkdir -p "$dir/objs"
  for f in "${files[@]}"; do
    local o
    o="$dir/objs/$(basename "$f" .c).o"
    "${cc_run[@]}" -O2 -DNDEBUG "${flags[@]}" -c "$dir/$f" -o "$o" &
    objects+=("$o")
  done
  wait
  $triplet-ar rcs "$prefix/lib/lib$name.a" "${objects[@]}"
}

cmake_build "$(src libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF
cmake_build "$(src lz4)/build/cmake" -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
cmake_build "$(src libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
  -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
  -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
  -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON
cmake_build "$(src googletest)" -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=OFF

# libimagequant: its C files (the Rust half is not used).
iq=$(src libimagequant)
# Its flags as Debian's build gives them (configure --enable-sse: -O3, the
# SSE code), so it quantizes exactly as the Linux programs' library does.
# Its palette is sorted with qsort by a comparison that never says "equal":
# it gets glibc's merge sort (windows/stable_qsort.c), not Windows' quicksort.
cp "$here/windows/stable_qsort.c" "$iq/"
c_library imagequant "$iq" -std=c99 -O3 -DUSE_SSE=1 -msse -Dqsort=zintaro_stable_qsort -- \
  blur.c kmeans.c libimagequant.c mediancut.c mempool.c nearest.c pam.c stable_qsort.c
cp "$iq/libimagequant.h" "$prefix/include/"
iq_version=$(cat "$iq/version.txt" 2>/dev/null || echo "${wanted[3]#*=}")
cat >"$prefix/lib/pkgconfig/imagequant.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: imagequant
Description: Small, portable C library for high-quality conversion of RGBA images to 8-bit indexed-color (palette) images.
Version: ${iq_version%%-*}
Libs: -L\${libdir} -limagequant
Libs.private: -lm
Cflags: -I\${includedir}
PC

# libdeflate: its library's files, the SIMD ones chosen at run time.
ld=$(src libdeflate)
c_library deflate "$ld" -std=c99 -I"$ld" -- $(cd "$ld" && ls lib/*.c lib/x86/*.c)
cp "$ld/libdeflate.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: ${wanted[4]#*=}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
PC
sed -i 's/^Version: \([^-]*\)-.*/Version: \1/' "$prefix/lib/pkgconfig/libdeflate.pc"

# giflib: the library's files (its tools are not needed).
gl=$(src giflib)
c_library gif "$gl" -std=gnu99 -- dgif_lib.c egif_lib.c gifalloc.c gif_err.c gif_font.c \
  gif_hash.c openbsd-reallocarray.c quantize.c
cp "$gl/gif_lib.h" "$prefix/include/"

printf '%s\n' "${wanted[@]}" "zlib=$zlib_version" "gcc=$compiler_version" >"$prefix/versions.txt"
touch "$prefix/.complete"
log "done"
echo "$prefix"
