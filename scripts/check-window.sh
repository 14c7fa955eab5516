#!/usr/bin/env bash
# Runs under a display (xvfb-run, see check-package.sh): starts the window
# program with a new, empty home folder and temporary folder, finds its
# window by the title "Zintaro", and works it with the mouse and the keyboard
# as a user would: a GIF picked in the open dialog; Reverse Selected, Yes,
# the folder chooser cancelled; Reverse Selected again into a folder typed in
# the chooser. Then it checks what was left behind: the reversed GIF, and
# "temp.png" in the temporary folder, nothing else; nothing under HOME.
#   check-window.sh [PROGRAM]       (default: zintaro on the PATH)
set -euo pipefail
program=${1:-zintaro}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home" "$work/tmp" "$work/gifs" "$work/out"
# The runtime folder a desktop session provides (Qt would make one in the
# temporary folder without it).
mkdir -m 700 "$work/runtime"
# A one-pixel GIF to pick.
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' \
  >"$work/gifs/clip.gif"

# Waits for a visible window with exactly this title and prints its id.
window() {
  local id
  id=$(timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" | head -1) || true
  if [ -z "$id" ]; then
    echo "no window titled \"$1\" came up" >&2
    return 1
  fi
  echo "$id"
}
# Waits for a visible window with this title other than the given one.
another() {
  local tries=0 id
  while :; do
    for id in $(xdotool search --onlyvisible --name "^$1\$" || true); do
      if [ "$id" != "$2" ]; then
        echo "$id"
        return 0
      fi
    done
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "no second window titled \"$1\" came up" >&2
      return 1
    fi
    sleep 0.1
  done
}
# Waits until no visible window has this title (but the one given, if any).
gone() {
  local tries=0 ids
  while :; do
    ids=$(xdotool search --onlyvisible --name "^$1\$" || true)
    if [ -z "$(grep -vx "${2:-none}" <<<"$ids" | sed '/^$/d')" ]; then return 0; fi
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "the window \"$1\" did not close" >&2
      exit 1
    fi
    sleep 0.1
  done
}
# Waits until the window has the keyboard, then a moment for its widgets.
focused() {
  local tries=0
  until [ "$(xdotool getwindowfocus)" = "$1" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then echo "window $1 never got the keyboard" >&2; exit 1; fi
    sleep 0.1
  done
  sleep 0.3
}
# Clicks the middle of a button of the main window (positions from ui/Unit1.ui).
click() {
  xdotool mousemove --window "$main" "$1" "$2" click 1
}

env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME QT_QPA_PLATFORM=xcb \
  HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" "$program" &
pid=$!

main=$(window Zintaro)
echo "window \"Zintaro\": $main"

click 76 195  # Open
dialog=$(window Open)
focused "$dialog"
xdotool type --delay 5 "$work/gifs/clip.gif"
xdotool key Return
gone Open
echo "open dialog: a GIF picked"

click 189 195  # Select All
click 416 195  # Reverse Selected: the question comes only with a file selected
question=$(window Confirm)
focused "$question"
xdotool key Return  # Yes
chooser=$(window "Select Directory")
focused "$chooser"
xdotool key Escape
gone "Select Directory"
echo "folder chooser: opened and cancelled"

click 416 195  # Reverse Selected
question=$(window Confirm)
focused "$question"
xdotool key Return
chooser=$(window "Select Directory")
focused "$chooser"
xdotool type --delay 5 "$work/out"
xdotool key Return
gone "Select Directory"
done_box=$(another Zintaro "$main")  # the information box carries the product's name
focused "$done_box"
xdotool key Return
gone Zintaro "$main"
[ -s "$work/out/Reverse-clip.gif" ] || { echo "no Reverse-clip.gif" >&2; exit 1; }
echo "reversed into a folder typed in the chooser"

kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

left=$(cd "$work/home" && find . -mindepth 1)
if [ -n "$left" ]; then
  echo "left under HOME:" >&2
  echo "$left" >&2
  exit 1
fi
echo "nothing under HOME"
left=$(cd "$work/tmp" && find . -mindepth 1)
if [ "$left" != ./temp.png ]; then
  echo "left in the temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
echo "temp.png in the temporary folder, nothing else"
