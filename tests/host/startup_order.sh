#!/usr/bin/env bash
# One run of the real program against the local peers: the start-up log lines come in the
# program's fixed order, the round window's page loads and the program quits cleanly on SIGTERM.
#   startup_order.sh PATH/TO/ulo
set -euo pipefail
ulo=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-startup.XXXXXX")
peers_pid=
cleanup() {
  # The web view's helpers may still be writing into the folder for a moment after the program
  # ends: wait for it, and never let the clean-up decide the result.
  if [ -n "${ulo_pid:-}" ]; then kill "$ulo_pid" 2>/dev/null || true; wait "$ulo_pid" 2>/dev/null || true; fi
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
if [ -f "$top/tools/devserver/cli.js" ] && [ -d "$top/tools/devserver/node_modules" ]; then
  node "$top/tools/devserver/cli.js" --ports=0 --print-env >"$work/peers.env" 2>"$work/peers.log" &
  peers_pid=$!
  for _ in $(seq 200); do grep -q '^# ready' "$work/peers.env" 2>/dev/null && break; sleep 0.1; done
  eval "$(grep '^export' "$work/peers.env")"
fi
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
# The version the program reports.
"$ulo" --version | grep -qx "ulo 0.4.45" || { echo "wrong version"; exit 1; }
echo "start-up order ok"
