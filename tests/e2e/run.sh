#!/usr/bin/env bash
# Runs the end-to-end suite: the real program on a desktop of its own against the local peers.
#   tests/e2e/run.sh [build folder]           (after make build)
#   tests/e2e/run.sh --measure [build folder] the measuring run instead (scripts/measure)
# The run gets a network namespace of its own when the machine allows one: the analytics
# receiver and the release feed must then sit at the addresses built into the program, and no
# port of anything else running here is in the way. ULO_E2E_DISPLAY picks the X display (:85);
# ULO_E2E_ONLY (a pattern of test names) runs only those scenarios (sign-in always runs first),
# ULO_E2E_REPEAT=N runs the desktop-heavy scenarios N times in a row in the same program.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
measure=0
if [ "${1:-}" = --measure ]; then measure=1; shift; fi
build=${1:-$top/build/default}
export ULO_E2E_BUILD=$build
if [ ! -x "$build/ulo" ]; then
  echo "end-to-end: $build/ulo is not built" >&2
  exit 1
fi
args=(--test --test-concurrency=1 --test-reporter=spec "$top/tests/e2e/scenarios.test.mjs")
[ -n "${ULO_E2E_ONLY:-}" ] && args=(--test-name-pattern "signs in through the browser|${ULO_E2E_ONLY}" "${args[@]}")
[ "$measure" = 1 ] && args=("$top/tests/e2e/measure.mjs")
if [ "${ULO_E2E_NO_NETNS:-0}" != 1 ] && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; export ULO_E2E_FIXED_PORTS=1; exec node "$@"' e2e "${args[@]}"
fi
[ "$measure" = 1 ] || echo "end-to-end: no network namespace here; the update scenario needs one and is skipped" >&2
exec node "${args[@]}"
