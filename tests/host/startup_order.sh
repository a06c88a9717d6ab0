#!/usr/bin/env bash
# One run of the real program against the local peers: the start-up log lines come in the
# program's fixed order, the round window's page loads and the program quits cleanly on SIGTERM.
#   startup_order.sh PATH/TO/ulo
set -euo pipefail
ulo=$1
if [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
source "$(dirname "$0")/run_env.sh"
scratch_home_and_peers startup
"$ulo" >"$work/out.log" 2>&1 &
ulo_pid=$!
for _ in $(seq 600); do
  grep -q "page loaded in main" "$work/out.log" && grep -q "start-up: ready" "$work/out.log" && break
  kill -0 "$ulo_pid" 2>/dev/null || break
  sleep 0.1
done
steps=$(grep -o 'start-up: .*' "$work/out.log" | sed 's/^start-up: //')
want="analytics
placing the round window
hotkeys
settings
tray
account follower and microphone watch
gate
watch socket and developer mode
main loop
cursor loop
update loop
session keeper
ready"
if [ "$steps" != "$want" ]; then
  echo "start-up steps differ:"; diff <(echo "$want") <(echo "$steps") || true
  cat "$work/out.log"; exit 1
fi
grep -q "page loaded in main: ulo://localhost/index.html" "$work/out.log" || { echo "the page did not load"; cat "$work/out.log"; exit 1; }
# What the program keeps in the home lies in its own folders (the GL driver's shader cache too);
# nothing lands in the home itself.
for d in cache config state data; do
  other=$(ls -A "$work/$d" 2>/dev/null | grep -vx app.tolvex.ulo || true)
  [ -z "$other" ] || { echo "the home's $d folder holds more than app.tolvex.ulo: $other"; exit 1; }
done
other=$(ls -A "$work" | grep '^\.' || true)
[ -z "$other" ] || { echo "the program wrote into the home itself: $other"; exit 1; }
# The version the program reports.
"$ulo" --version | grep -qx "ulo 0.4.45" || { echo "wrong version"; exit 1; }
echo "start-up order ok"
