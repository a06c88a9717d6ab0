#!/usr/bin/env bash
# The virtual desktop's window manager (scripts/desktop-env) handles the mouse as a desktop does:
# a drag on a window's title bar moves the window and a click on its close button closes it (the
# program's Live and Notes windows are closed so). Its keys stay the program's: host_keys_test
# takes the global keys on the same desktop.
#   window_manager.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v xmessage >/dev/null 2>&1 && command -v xprop >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 && command -v openbox >/dev/null 2>&1 ||
  { echo "no xmessage, xprop, xdotool or openbox: skipped"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-wm.XXXXXX")
ulo_desktop_pids=  # only what is started here goes at the end
window_pid=
trap '[ -z "$window_pid" ] || kill "$window_pid" 2>/dev/null || true; ulo_desktop_stop || true; rm -rf "$work"' EXIT
source "$top/scripts/desktop-env"

fail() { echo "FAILED: $*"; exit 1; }
# Left, top, width, height of a window (its frame's, for a frame), as X,Y,W,H.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /^ *Width/ {w = $2} /^ *Height/ {h = $2} END {print x "," y "," w "," h}'
}
# The window manager's frame around a window: its ancestor just below the root.
frame_of() {
  local w=$1 parent root
  root=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  while parent=$(xwininfo -id "$w" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p') &&
    [ -n "$parent" ] && [ "$parent" != "$root" ]; do
    w=$parent
  done
  echo "$w"
}

# The window manager is up once it names itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xmessage -geometry 400x150+200+200 -name ulo-wm-check "a window" >/dev/null 2>&1 &
window_pid=$!
win=
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '^ulo-wm-check$' 2>/dev/null | head -n 1) || true
  [ -n "$win" ] && [ "$(frame_of "$win")" != "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "the window did not show"
frame=$(frame_of "$win")
[ "$frame" != "$win" ] || fail "the window manager put no frame around the window"
sleep 0.3
IFS=, read -r fx fy fw _ <<<"$(geometry "$frame")"
IFS=, read -r _ cy _ _ <<<"$(geometry "$win")"
# The title bar lies between the frame's top and the window's.
[ "$cy" -gt "$fy" ] || fail "the frame has no title bar"
bar_y=$(((fy + cy) / 2))

# A drag on the middle of the title bar, by 150 and 100 pixels.
x=$((fx + fw / 2))
xdotool mousemove "$x" "$bar_y" sleep 0.2 mousedown 1 sleep 0.2 mousemove $((x + 50)) $((bar_y + 30)) \
  sleep 0.2 mousemove $((x + 150)) $((bar_y + 100)) sleep 0.3 mouseup 1
moved=
for _ in $(seq 30); do
  IFS=, read -r nx ny _ _ <<<"$(geometry "$frame")"
  [ "$nx" = $((fx + 150)) ] && [ "$ny" = $((fy + 100)) ] && moved=1 && break
  sleep 0.1
done
[ -n "$moved" ] || fail "a drag on the title bar left the window at $nx,$ny (from $fx,$fy; 150,100 further wanted)"
echo "ok: a drag on the title bar moves the window"

# The close button sits at the right end of the title bar.
IFS=, read -r fx fy fw _ <<<"$(geometry "$frame")"
IFS=, read -r _ cy _ _ <<<"$(geometry "$win")"
xdotool mousemove $((fx + fw - 12)) $(((fy + cy) / 2)) sleep 0.3 click 1
for _ in $(seq 50); do
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$window_pid" 2>/dev/null; then fail "a click on the close button left the window open"; fi
window_pid=
echo "ok: the close button closes the window"
