#!/usr/bin/env bash
# Installs what is needed, checks the parts' include boundaries, builds, and
# runs every test: once in a normal build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then
# builds the Debian package and checks it installed (check-package.sh); then
# builds the web page, checks its engine's outputs against zintaro-cli's and
# drives the page in headless Chromium;
# then cross-builds zintaro-cli.exe and the engine's tests for Windows and
# runs them under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen

# Each part includes only what scripts/part-dependencies.txt allows it: a
# breach fails here, before anything is built.
python3 scripts/check-includes.py

scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTARO_WERROR=ON
ctest --test-dir build-test --output-on-failure --timeout 900 -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZINTARO_SANITIZE=ON -DZINTARO_WERROR=ON
ctest --test-dir build-asan --output-on-failure --timeout 1800 -j "$(nproc)"

# The package is a Release build: built here with warnings as errors too.
ZINTARO_WERROR=ON scripts/check-package.sh

# The web page: its engine built with emscripten (the libraries once, reused
# from run to run), and the engine's outputs byte for byte zintaro-cli's.
scripts/build-web.sh --node
scripts/check-web-engine.sh build-test/cli/zintaro-cli

# The web page in a browser (tests/web): headless Chromium drives dist/web,
# which scripts/build-web.sh builds (above), and compares its downloads with
# this build's zintaro-cli; the screenshots of each step go to
# build-test/web-shots.
tests/web/run.sh --dist dist/web --cli build-test/cli/zintaro-cli --shots build-test/web-shots

# Windows: the libraries from Debian's sources (built once, kept in the cache
# folder), zintaro-cli.exe and the engine's tests cross-built with MinGW-w64;
# the tests under wine, one wine process per suite; then the .exe against the
# Linux build: the same bytes on the corpora and on APNG and WebP made here,
# and the console's names, long paths, pipes and exit codes.
scripts/build-windows.sh build-windows
ctest --test-dir build-windows --output-on-failure --timeout 1800 -j "$(nproc)"
tests/windows/same-bytes.sh build-test/cli/zintaro-cli build-windows/cli/zintaro-cli.exe
tests/windows/console.sh build-test/cli/zintaro-cli build-windows/cli/zintaro-cli.exe
scripts/package-windows.sh build-windows
