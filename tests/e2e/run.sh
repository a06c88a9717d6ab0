#!/usr/bin/env bash
# Runs the end-to-end suite: the real program on a desktop of its own against the local peers.
#   tests/e2e/run.sh [build folder]           (after make build)
#   tests/e2e/run.sh --measure [build folder] the measuring run instead (scripts/measure)
# The run gets a network namespace of its own when the machine allows one: the analytics
# receiver and the release feed must then sit at the addresses built into the program, and no
# port of anything else running here is in the way. ULO_E2E_DISPLAY picks the X display (:85);
# ULO_E2E_ONLY (a pattern of test names) runs only those scenarios (sign-in always runs first;
# "first run" picks the test of make run's first run),
# ULO_E2E_REPEAT=N runs the desktop-heavy scenarios N times in a row in the same program.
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
# The scenarios in one program, then the first run as `make run` gives it (scripts/run).
files=("$top/tests/e2e/scenarios.test.mjs" "$top/tests/e2e/first-run.test.mjs")
args=(--test --test-concurrency=1 --test-reporter=spec "${files[@]}")
[ -n "${ULO_E2E_ONLY:-}" ] && args=(--test-name-pattern "signs in through the browser|${ULO_E2E_ONLY}" "${args[@]}")
[ "$measure" = 1 ] && args=("$top/tests/e2e/measure.mjs")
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
# A scenario that fails runs once more on its own, in a fresh program, and the run says so: the
# desktop drivers (keys, pointer, the focused field) can miss a beat on a loaded machine, and a
# fault of the program fails both times. ULO_E2E_NO_RETRY=1 takes the second run away.
out=$(mktemp)
run_node "${args[@]}" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" != 0 ] && [ "${ULO_E2E_NO_RETRY:-0}" != 1 ]; then
  pattern=$(grep -E '^✖ .* \([0-9.]+ms\)$' "$out" | sed -E 's/^✖ (.*) \([0-9.]+ms\)$/\1/' | sort -u |
    python3 -c 'import re,sys; print("|".join(re.sub(r"([.*+?^${}()|\[\]\\/])", r"\\\1", l.rstrip("\n")) for l in sys.stdin if l.strip()))')
  if [ -n "$pattern" ]; then
    echo "end-to-end: running the failed scenarios once more: $pattern" >&2
    run_node --test-name-pattern "signs in through the browser|$pattern" --test --test-concurrency=1 \
      --test-reporter=spec "${files[@]}"
    rc=$?
    [ "$rc" = 0 ] && echo "end-to-end: FLAKY, passed on the second run: $pattern" >&2
  fi
fi
rm -f "$out"
exit "$rc"
