#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as a user
# meets it:
#  - cmake --install keeps inside its prefix, staged with DESTDIR or not;
#  - the menu entry passes desktop-file-validate, the AppStream data
#    appstreamcli validate --no-net, the package lintian (no errors), and one
#    identifier names the menu entry, the AppStream data and the icons;
#  - apt-get installs it, and every library its programs load comes from a
#    package it depends on (scripts/check-depends.py);
#  - the installed programs run: zintaro-cli --version, their manual pages,
#    and under Xvfb the window "Zintaro" with both file dialogs opened and
#    closed, leaving nothing under a fresh home folder (scripts/check-window.sh);
#  - apt-get remove takes every file of the package away again.
# Installs what it needs with apt-get (as root, or through sudo). It can run
# again: it reinstalls and removes the package each time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh lintian desktop-file-utils appstream xvfb xauth xdotool man-db

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
deb="$PWD/dist/zintaro_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "cmake --install keeps inside its prefix"
manifest=build-package/install_manifest.txt
# The manifest of a staged install names the files as they will be, without DESTDIR.
DESTDIR="$work/staged" cmake --install build-package --prefix /opt/zintaro-staged >/dev/null
outside=$(grep -v "^/opt/zintaro-staged/" "$manifest" || true)
[ -z "$outside" ] || fail "staged install wrote outside the prefix: $outside"
while read -r file; do
  [ -f "$work/staged$file" ] || fail "staged install did not stage $file"
done <"$manifest"
[ "$(ls -A "$work/staged")" = opt ] || fail "staged install made $(ls -A "$work/staged")"
[ ! -e /opt/zintaro-staged ] || fail "staged install wrote into /opt/zintaro-staged itself"
cmake --install build-package --prefix "$work/prefix" >/dev/null
outside=$(grep -v "^$work/prefix/" "$manifest" || true)
[ -z "$outside" ] || fail "install wrote outside the prefix: $outside"
grep -q "^$work/prefix/bin/zintaro$" "$manifest" || fail "the window program is not installed"
if grep -q zintaro-bench "$manifest"; then fail "zintaro-bench is installed"; fi
echo "$(wc -l <"$manifest") files, all under the prefix, staged or not"

step "package contents (dpkg -c)"
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Package Version Depends
dpkg-deb -x "$deb" "$work/tree"
share="$work/tree/usr/share"

step "one identifier for the menu entry, the AppStream data and the icon"
desktop=$(ls "$share"/applications/*.desktop)
id=$(basename "$desktop" .desktop)
metainfo="$share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no AppStream data named $id"
grep -qx "Icon=$id" "$desktop" || fail "the menu entry's icon is not $id"
grep -q "<id>$id</id>" "$metainfo" || fail "the AppStream id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the AppStream data does not launch $id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream data has no release $version"
categories=$(sed -n 's/^Categories=//p' "$desktop" | tr ';' '\n' | sed '/^$/d')
[ "$categories" = "$(sed -n 's:.*<category>\(.*\)</category>.*:\1:p' "$metainfo")" ] ||
  fail "the menu entry and the AppStream data name different categories"
for folder in "$share"/icons/hicolor/*/apps; do
  size=$(basename "$(dirname "$folder")")
  if [ "$size" = scalable ]; then
    [ -f "$folder/$id.svg" ] || fail "no scalable icon $id.svg"
    continue
  fi
  [ -f "$folder/$id.png" ] || fail "no icon $id.png at $size"
  # A PNG's width and height are the two big-endian numbers at byte 16.
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$folder/$id.png")
  actual="$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))x$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))"
  [ "$actual" = "$size" ] || fail "the $size icon is $actual"
done
echo "$id: menu entry, AppStream data, icons at $(ls "$share"/icons/hicolor | tr '\n' ' ')"

step "desktop-file-validate"
desktop-file-validate "$desktop"
echo "no findings"

step "appstreamcli validate --no-net"
appstreamcli validate --no-net --pedantic --explain "$metainfo"

step "lintian (fails on errors)"
status=0
lintian --fail-on error --info "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || echo "no findings"
[ "$status" -eq 0 ] || fail "lintian reports errors"

step "apt-get install"
$SUDO apt-get install -y -q --reinstall --allow-downgrades "$deb"
[ "$(dpkg-query -W -f='${Version}' zintaro)" = "$version" ] || fail "zintaro $version is not installed"

step "libraries the installed programs load"
python3 scripts/check-depends.py zintaro

step "the installed programs"
installed=$(dpkg-query -L zintaro)
programs=(zintaro)
# The command-line program is part of the package wherever the source has it.
if [ -f cli/CMakeLists.txt ]; then programs+=(zintaro-cli); fi
for program in "${programs[@]}"; do
  echo "$installed" | grep -qx "/usr/bin/$program" || fail "$program is not in the package"
  if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg here leaves manual pages out: $program's not looked for"
  else
    [ "$(man -w "$program")" = "/usr/share/man/man1/$program.1.gz" ] || fail "no manual page for $program"
    man -l "/usr/share/man/man1/$program.1.gz" >/dev/null
    echo "manual page $program(1)"
  fi
done
if [[ " ${programs[*]} " == *" zintaro-cli "* ]]; then
  shown=$(/usr/bin/zintaro-cli --version)
  echo "zintaro-cli --version: $shown"
  [[ "$shown" == *"$version"* ]] || fail "zintaro-cli --version does not show $version"
else
  echo "zintaro-cli is not in this source: not checked"
fi
xvfb-run -a -s "-screen 0 1280x1024x24" scripts/check-window.sh /usr/bin/zintaro ||
  fail "the installed window program"

step "apt-get remove"
$SUDO apt-get remove -y -q zintaro
status=$(dpkg-query -W -f='${db:Status-Status}' zintaro 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "zintaro is still $status"
left=()
while read -r path; do
  path=/${path#./}
  path=${path%/}
  [ "$path" != / ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder stays when another package has it too; one of ours must go.
    if ! dpkg-query -S "$path" >/dev/null 2>&1; then left+=("$path"); fi
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done < <(dpkg-deb -c "$deb" | awk '{print $6}')
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
echo "every file of the package is gone"
