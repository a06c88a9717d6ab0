#!/usr/bin/env bash
# The end-to-end runner's second run and its summary, with a stand-in for node on PATH that plays
# spec reports: a scenario that fails and then passes is named FLAKY and the run passes; one that
# fails both times fails the run and is named; with ULO_E2E_NO_RETRY=1 nothing runs again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-runner-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
printf '#!/bin/sh\nexit 0\n' >"$work/build/ulo"
chmod +x "$work/build/ulo"
# node: the Nth call prints $work/report.N and exits with $work/status.N; its arguments go to
# $work/args.N.
cat >"$work/bin/node" <<'NODE'
#!/usr/bin/env bash
n=$(( $(cat "$FAKE/calls" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$FAKE/calls"
printf '%s\n' "$@" >"$FAKE/args.$n"
cat "$FAKE/report.$n" 2>/dev/null
exit "$(cat "$FAKE/status.$n" 2>/dev/null || echo 0)"
NODE
chmod +x "$work/bin/node"

fail=0
# case: first report | its status | second report | its status | retry (1/0) | expected status |
#       expected calls | the second run's name pattern | lines the summary must hold (; between)
cases=(
  "✔ a (1ms)|0|||1|0|1||every scenario passed on its first run"
  "✔ a (1ms);✖ b (2.5ms)|1|✔ signs in through the browser (3ms);✔ b (4ms)|0|1|0|2|signs in through the browser\|b|FLAKY (failed, then passed when run again):;  b"
  "✖ b (2ms)|1|✔ signs in through the browser (3ms);✖ b (4ms)|1|1|1|2|signs in through the browser\|b|failed on both runs:;  b"
  "✖ b (2ms);✖ c (x) (2ms)|1|✔ b (1ms);✖ c (x) (4ms)|1|1|1|2|signs in through the browser\|b\|c \\(x\\)|FLAKY (failed, then passed when run again):;  b;failed on both runs:;  c (x)"
  "✖ b (2ms)|1|||0|1|1||failed (not run again):;  b"
  "oops: the file did not load|1|||1|1|1||the run failed outside any scenario (status 1): see the report above"
)
for c in "${cases[@]}"; do
  IFS='|' read -r r1 s1 r2 s2 retry want_rc want_calls want_pattern want_lines <<<"${c//\\|/$'\x1f'}"
  want_pattern=${want_pattern//$'\x1f'/|}
  fake=$work/fake
  rm -rf "$fake"
  mkdir -p "$fake"
  tr ';' '\n' <<<"$r1" >"$fake/report.1"
  echo "$s1" >"$fake/status.1"
  tr ';' '\n' <<<"$r2" >"$fake/report.2"
  echo "$s2" >"$fake/status.2"
  no_retry=1
  [ "$retry" = 1 ] && no_retry=0
  mkdir -p "$work/tmp"
  out=$(TMPDIR=$work/tmp FAKE=$fake PATH="$work/bin:$PATH" ULO_E2E_NO_NETNS=1 ULO_E2E_NO_RETRY=$no_retry bash "$here/run.sh" "$work/build" 2>&1)
  rc=$?
  summary=$(sed -n '/^== end-to-end summary$/,$p' <<<"$out")
  what="case \"$r1\" then \"$r2\""
  [ "$rc" = "$want_rc" ] || { echo "$what: status $rc, not $want_rc"; fail=1; }
  calls=$(cat "$fake/calls")
  [ "$calls" = "$want_calls" ] || { echo "$what: node ran $calls times, not $want_calls"; fail=1; }
  expected=$(tr ';' '\n' <<<"$want_lines")
  if [ "$(tail -n +2 <<<"$summary")" != "$expected" ]; then
    echo "$what: the summary is"
    echo "$summary"
    echo "not"
    echo "$expected"
    fail=1
  fi
  # The second run asks for the sign-in and exactly the scenarios that failed, as patterns.
  if [ "$calls" = 2 ]; then
    pattern=$(sed -n '2p' "$fake/args.2")
    [ "$pattern" = "$want_pattern" ] || { echo "$what: the second run's pattern is \"$pattern\", not \"$want_pattern\""; fail=1; }
  fi
  # The scratch home the runner made is gone.
  [ -z "$(ls -A "$work/tmp")" ] || { echo "$what: left in the temporary folder: $(ls -A "$work/tmp")"; fail=1; }
done
[ "$fail" = 0 ] && echo "the runner's second run and summary: every case as expected"
exit $fail
