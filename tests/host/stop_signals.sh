#!/usr/bin/env bash
# The real program against the local peers ends on SIGTERM and on SIGINT (Ctrl+C) as it does on
# the tray's quit: an orderly end with status 0 whose last line is "ulo ends with status 0".
#   stop_signals.sh PATH/TO/ulo
set -euo pipefail
set -m  # jobs of their own: a background job of a script would otherwise ignore SIGINT
ulo=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-signals.XXXXXX")
peers_pid=
ulo_pid=
cleanup() {
  if [ -n "$ulo_pid" ]; then kill -KILL "$ulo_pid" 2>/dev/null || true; wait "$ulo_pid" 2>/dev/null || true; fi
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
if [ -f "$top/tools/devserver/cli.js" ] && [ -d "$top/tools/devserver/node_modules" ]; then
  node "$top/tools/devserver/cli.js" --ports=0 --print-env --quiet >"$work/peers.env" 2>"$work/peers.log" &
  peers_pid=$!
  for _ in $(seq 200); do grep -q '^# ready' "$work/peers.env" 2>/dev/null && break; sleep 0.1; done
  eval "$(grep '^export' "$work/peers.env")"
fi
failed=0
for sig in TERM INT; do
  out=$work/out-$sig.log
  "$ulo" >"$out" 2>&1 &
  ulo_pid=$!
  for _ in $(seq 600); do
    grep -q "start-up: ready" "$out" && break
    kill -0 "$ulo_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "start-up: ready" "$out" || { echo "SIG$sig: the program did not start"; cat "$out"; exit 1; }
  kill -s "$sig" "$ulo_pid"
  status=
  for _ in $(seq 300); do
    if ! kill -0 "$ulo_pid" 2>/dev/null; then
      set +e; wait "$ulo_pid"; status=$?; set -e
      break
    fi
    sleep 0.1
  done
  ulo_pid=
  last=$(grep -o 'ulo ends with status .*' "$out" | tail -n 1 || true)
  if [ "$status" != 0 ] || [ "$last" != "ulo ends with status 0" ] || ! grep -q "quit on SIG$sig" "$out"; then
    echo "SIG$sig: exit status '${status:-still running after 30 s}', closing line '${last:-none}'"
    tail -n 20 "$out"
    failed=1
  else
    echo "SIG$sig: orderly end, status 0"
  fi
done
exit $failed
