#!/usr/bin/env bash
# Cross-builds zintaro-cli.exe for 64-bit Windows, and the engine's tests:
#   build-windows.sh [builddir] [cmake options...]     (builddir: build-windows)
# Installs what it needs, builds the libraries from Debian's source packages
# once (scripts/windows-libs.sh, kept outside the tree), then configures with
# cmake/MinGW-w64-x86_64.cmake. The window needs Qt 6 for Windows, which
# Debian does not have: it is left out. The tests run under wine with
#   ctest --test-dir <builddir>
# The .exe is statically linked; the build fails if it imports a DLL that is
# not Windows' own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true

scripts/setup.sh g++-mingw-w64-x86-64-posix libz-mingw-w64-dev binutils-mingw-w64-x86-64 \
  wine wine64 dpkg-dev
prefix=$(scripts/windows-libs.sh)

# pkg-config's answers are kept in the CMake cache: a build folder made with
# another prefix (other library versions or flags) would go on linking the
# old libraries, so it is configured afresh.
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qxF "ZINTARO_WINDOWS_PREFIX:UNINITIALIZED=$prefix" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/MinGW-w64-x86_64.cmake" \
  -DZINTARO_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTARO_BUILD_UI=OFF -DZINTARO_WERROR=ON "$@"
cmake --build "$dir" --parallel "$(nproc)"

# Only Windows' own DLLs: the C runtime, the kernel and its neighbours.
exe="$dir/cli/zintaro-cli.exe"
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
allowed='^(kernel32|user32|advapi32|shell32|ole32|ws2_32|bcrypt|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|shlwapi)\.dll$'
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
if [ -n "$bad" ]; then
  echo "build-windows: $exe imports DLLs that Windows does not have: $bad" >&2
  exit 1
fi
echo "build-windows: $exe imports only: $(tr '\n' ' ' <<<"$imports")"
