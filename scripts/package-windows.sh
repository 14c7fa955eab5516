#!/usr/bin/env bash
# Makes dist/zintaro-cli-<version>-windows-x64.zip from a Windows build:
#   package-windows.sh [builddir]                      (builddir: build-windows)
# builds it first (scripts/build-windows.sh) when it has no zintaro-cli.exe.
# The zip holds one folder: the program (stripped), a README for Windows
# users, the manual as text, our licence and each library's, all text files
# with Windows line ends.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
scripts/setup.sh groff-base binutils-mingw-w64-x86-64 python3
if [ ! -f "$dir/cli/zintaro-cli.exe" ]; then
  scripts/build-windows.sh "$dir"
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
prefix=$(cache_value ZINTARO_WINDOWS_PREFIX)
if [ -z "$version" ] || [ ! -d "$prefix/share/licenses" ]; then
  echo "package-windows: $dir is not a Windows build of scripts/build-windows.sh" >&2
  exit 1
fi

name=zintaro-cli-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/licenses"

x86_64-w64-mingw32-strip -o "$root/zintaro-cli.exe" "$dir/cli/zintaro-cli.exe"
# Text files read by Notepad and the console: CRLF line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/README.txt"
crlf "$stage/README.txt" "$root/README.txt"
# The manual page as plain text: no overstrikes, no terminal escapes.
GROFF_NO_SGR=1 groff -man -Tutf8 -P-c -P-b -P-u cli/zintaro-cli.1 2>/dev/null >"$stage/manual.txt"
crlf "$stage/manual.txt" "$root/zintaro-cli-manual.txt"
crlf LICENSE "$root/LICENSE.txt"
# The licence of each library the program is linked with (its link line
# says which), by its Debian source package.
link=$(ninja -C "$dir" -t commands cli/zintaro-cli.exe | tail -n1)
for pair in "png(16)?:libpng1.6" z:zlib lz4:lz4 webp:libwebp imagequant:libimagequant \
            deflate:libdeflate gif:giflib; do
  if grep -Eq -- "(-l|/lib)${pair%%:*}(\.a)?( |$)" <<<"$link"; then
    crlf "$prefix/share/licenses/${pair#*:}/copyright" "$root/licenses/${pair#*:}.txt"
  fi
done
# The compiler's runtime linked into the program (libgcc, libstdc++,
# winpthread, the MinGW-w64 runtime): their licences as Debian ships them.
for pair in gcc-mingw-w64-base:gcc-runtime mingw-w64-x86-64-dev:mingw-w64-runtime; do
  crlf "/usr/share/doc/${pair%%:*}/copyright" "$root/licenses/${pair#*:}.txt"
done

mkdir -p dist
zipfile="dist/$name.zip"
rm -f "$zipfile"
# Python's zipfile: the same bytes for the same files (the release date on
# every entry, a fixed order).
released=$(sed -n 's/^set(ZINTARO_RELEASE_DATE \([0-9-]*\)).*/\1/p' CMakeLists.txt)
python3 - "$stage" "$name" "$zipfile" "$released" <<'PY'
import os, sys, zipfile
stage, name, out, released = sys.argv[1:]
date = tuple(int(n) for n in released.split("-")) + (0, 0, 0)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for folder, dirs, files in os.walk(os.path.join(stage, name)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            info = zipfile.ZipInfo(os.path.relpath(path, stage).replace(os.sep, "/"), date)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as data:
                z.writestr(info, data.read())
PY
echo "$zipfile"
