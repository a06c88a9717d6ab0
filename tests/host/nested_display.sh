#!/usr/bin/env bash
# A world told its display (ULO_VIRTUAL_DISPLAY) and a world started inside it (a test with a
# desktop of its own, as quit_links.sh makes one) each get a display of their own: the inner one
# takes a free number instead of asking for the one the outer world holds.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v Xvfb >/dev/null 2>&1; then echo "Xvfb is not installed: skipped"; exit 0; fi
# A free number to tell, well above the ones the worlds pick first.
told=
for n in $(seq 300 999); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { told=:$n; break; }
done
[ -n "$told" ] || { echo "no free display number to tell"; exit 1; }
export ULO_VIRTUAL_DISPLAY=$told
ulo_desktop_pids=
source "$top/scripts/desktop-env" || { echo "the told display $told could not be had"; exit 1; }
trap 'ulo_desktop_stop' EXIT
outer=$DISPLAY
[ "$outer" = "$told" ] || { echo "the outer world is on $outer, not on the told $told"; exit 1; }
inner=$(
  ulo_desktop_pids=
  source "$top/scripts/desktop-env" >&2 || exit 1
  echo "$DISPLAY"
  ulo_desktop_stop
) || { echo "the world inside could not have a display of its own"; exit 1; }
[ -n "$inner" ] && [ "$inner" != "$outer" ] || { echo "the world inside is on $inner, the outer one's is $outer"; exit 1; }
# The outer world's display still answers: the inner one neither took nor ended it.
xdpyinfo -display "$outer" >/dev/null 2>&1 || { echo "the outer display $outer is gone"; exit 1; }
echo "outer $outer, inner $inner"
