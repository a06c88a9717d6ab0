#!/usr/bin/env bash
# The real program against the local peers ends on SIGTERM and on SIGINT (Ctrl+C) as it does on
# the tray's quit: an orderly end with status 0 whose last line is "ulo ends with status 0".
#   stop_signals.sh PATH/TO/ulo
set -euo pipefail
set -m  # jobs of their own: a background job of a script would otherwise ignore SIGINT
ulo=$1
if [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
source "$(dirname "$0")/run_env.sh"
# Whatever still runs at the end did not take its signal: killed, so the clean-up never waits on it.
ulo_end_signal=KILL
scratch_home_and_peers signals --quiet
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
  wait_end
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
