#!/usr/bin/env bash
# Builds the Debian package dist/zintaro_<version>_<arch>.deb: a release
# build with Debian's build flags, installed and packed by CPack.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-dev works out the dependencies and the build flags; CPack finds the
# programs among the installed files with file.
scripts/setup.sh dpkg-dev file

# Debian's flags: optimisation, hardening (all of it), reproducible paths.
# Given on every configure, so a build folder never keeps older ones.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
# ZINTARO_WERROR=ON (the tests' setting) makes every warning of this release
# build an error; someone who just packages the program is not stopped by one.
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DZINTARO_BUILD_TESTS=OFF \
  -DZINTARO_WERROR="${ZINTARO_WERROR:-OFF}" \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
rm -rf build-package/cpack
cpack --config build-package/CPackConfig.cmake -G DEB -B build-package/cpack
mkdir -p dist
deb=$(ls build-package/cpack/zintaro_*.deb)
cp "$deb" dist/
echo "dist/$(basename "$deb")"
