#!/usr/bin/env bash
# Runs the end-to-end suite: the real program on a desktop of its own against the local peers.
#   tests/e2e/run.sh [build folder]           (after make build)
#   tests/e2e/run.sh --measure [build folder] the measuring run instead (scripts/measure)
# The run gets a network namespace of its own when the machine allows one: the analytics
# receiver and the release feed must then sit at the addresses built into the program, and no
# port of anything else running here is in the way. Each world starts an X server of its own on a
# free display; ULO_E2E_DISPLAY names one instead (it must be free). Everything runs with a scratch
# home. ULO_E2E_ONLY (a pattern of test names) runs only those scenarios (sign-in always runs
# first; "first run" picks the test of make run's first run, "side by side" make run's desktop
# beside a world), ULO_E2E_REPEAT=N runs the desktop-heavy scenarios N times in a row in the same
# program.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/node-path"
measure=0
if [ "${1:-}" = --measure ]; then measure=1; shift; fi
build=${1:-$top/build/default}
export ULO_E2E_BUILD=$build
if [ ! -x "$build/ulo" ]; then
  echo "end-to-end: $build/ulo is not built" >&2
  exit 1
fi
# The scenarios in one program, then the first run as `make run` gives it (scripts/run), then
# make run's desktop beside a world.
files=("$top/tests/e2e/scenarios.test.mjs" "$top/tests/e2e/first-run.test.mjs" "$top/tests/e2e/side-by-side.test.mjs")
args=(--test --test-concurrency=1 --test-reporter=spec "${files[@]}")
[ -n "${ULO_E2E_ONLY:-}" ] && args=(--test-name-pattern "signs in through the browser|${ULO_E2E_ONLY}" "${args[@]}")
[ "$measure" = 1 ] && args=("$top/tests/e2e/measure.mjs")
# A scratch home for everything the run starts (the worlds give their programs homes of their own
# inside it); removed at the end.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulo-e2e-home.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/.config" "$scratch/.cache" "$scratch/.local/share" "$scratch/.local/state" "$scratch/.runtime"
chmod 700 "$scratch/.runtime"
export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config XDG_CACHE_HOME=$scratch/.cache XDG_DATA_HOME=$scratch/.local/share \
  XDG_STATE_HOME=$scratch/.local/state XDG_RUNTIME_DIR=$scratch/.runtime
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE
netns=0
[ "${ULO_E2E_NO_NETNS:-0}" != 1 ] && unshare -n true 2>/dev/null && netns=1
run_node() {
  if [ "$netns" = 1 ]; then
    unshare -n bash -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; export ULO_E2E_FIXED_PORTS=1; exec node "$@"' e2e "$@"
  else
    node "$@"
  fi
}
[ "$netns" = 1 ] || [ "$measure" = 1 ] || echo "end-to-end: no network namespace here; the update scenario needs one and is skipped" >&2
if [ "$measure" = 1 ]; then
  run_node "${args[@]}"
  exit $?
fi
# A scenario that fails runs once more on its own, in a fresh program: the desktop drivers (keys,
# pointer, the focused field) can miss a beat on a loaded machine, and a fault of the program fails
# both times. The summary at the end names every scenario that passed only when run again
# ("FLAKY") and every one that failed both times. ULO_E2E_NO_RETRY=1 takes the second run away.
out=$(mktemp)
again=$(mktemp)
# The names of the top-level tests that a spec report (file $1) marks with $2 (✔ or ✖).
marked() { grep -E "^$2 .* \([0-9.]+ms\)\$" "$1" | sed -E "s/^$2 (.*) \([0-9.]+ms\)\$/\1/" | sort -u; }
run_node "${args[@]}" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
failed=$(marked "$out" ✖)
flaky=
if [ "$rc" != 0 ] && [ -n "$failed" ] && [ "${ULO_E2E_NO_RETRY:-0}" != 1 ]; then
  # The names as one pattern of alternatives, each name's special characters escaped.
  pattern=$(sed -E 's/[][\\.*+?^${}()|/]/\\&/g' <<<"$failed" | paste -sd '|')
  echo "end-to-end: running the failed scenarios once more:" >&2
  sed 's/^/  /' <<<"$failed" >&2
  run_node --test-name-pattern "signs in through the browser|$pattern" --test --test-concurrency=1 \
    --test-reporter=spec "${files[@]}" 2>&1 | tee "$again"
  rc=${PIPESTATUS[0]}
  passed_again=$(marked "$again" ✔)
  flaky=$(comm -12 <(echo "$failed") <(echo "$passed_again") | sed '/^$/d')
  failed=$( { comm -23 <(echo "$failed") <(echo "$passed_again"); marked "$again" ✖; } | sed '/^$/d' | sort -u)
fi
echo
echo "== end-to-end summary"
if [ -n "$flaky" ]; then
  echo "FLAKY (failed, then passed when run again):"
  sed 's/^/  /' <<<"$flaky"
fi
if [ -n "$failed" ]; then
  if [ "${ULO_E2E_NO_RETRY:-0}" = 1 ]; then echo "failed (not run again):"; else echo "failed on both runs:"; fi
  sed 's/^/  /' <<<"$failed"
fi
if [ "$rc" = 0 ] && [ -z "$flaky" ]; then
  echo "every scenario passed on its first run"
elif [ "$rc" != 0 ] && [ -z "$failed" ]; then
  echo "the run failed outside any scenario (status $rc): see the report above"
fi
rm -f "$out" "$again"
exit "$rc"
