#!/usr/bin/env bash
# The real program ends at once however early it is told to: quit with SIGTERM as its set-up
# begins, 100 and 300 ms later, right after "start-up: ready", right after it has signed in and
# 300 ms later, while a sign-in waits for the browser, and restarted into an update that its
# first check finds and installs. Work that waits (the window's second placement a few hundred ms
# after the start, then a call to the main thread; the browser's return) must give up with the
# stop, not hold the end for the runtime's grace: no run may log that the runtime's end found
# work still running, and every run ends in order with status 0.
# The measured times are printed (they are no bound here: the absence of the grace wait is).
#   quit_early.sh PATH/TO/ulo
# The restart needs the release feed at the address built into the program: it runs in a network
# namespace of its own on a desktop of its own, and is skipped where the machine gives none.
set -euo pipefail
set -m  # jobs of their own: the program's group is not the script's
ulo=$1
part=${2:-quits}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$part" = quits ] && [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
source "$here/run_env.sh"
ulo_end_signal=KILL

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The epoch milliseconds of a log line's time stamp (the program writes local time, as `date` reads it).
line_ms() { echo $(($(date -d "${1%% *}" +%s%N) / 1000000)); }
# Waits (up to 30 s) until the program's output holds a line matching $1; fails when it ends first.
wait_line() {
  local until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ]; do
    grep -q -- "$1" "$out" && return 0
    kill -0 "$ulo_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "'$1' not seen"
  tail -n 30 "$out"
  return 1
}
# The problems of an end, from the exit status and the output: none for an orderly, prompt one.
end_problems() {
  problems=()
  [ "$status" = 0 ] || problems+=("exit status '${status:-still running after 30 s}'")
  local last
  last=$(grep -o 'ulo ends with status .*' "$out" | tail -n 1 || true)
  [ "$last" = "ulo ends with status 0" ] || problems+=("closing line '${last:-none}'")
  if grep -q "runtime shut down.*still running\|task(s) that had not ended destroyed" "$out"; then
    while IFS= read -r l; do problems+=("$l"); done < <(grep -o 'runtime shut down.*' "$out")
  fi
  return 0
}

# Signed in as after a sign-in in the browser: the provider's refresh token, in plain text as it
# is kept where no Secret Service runs (so the start opens no browser).
signed_in() {
  local app_dir=$XDG_CONFIG_HOME/app.tolvex.ulo
  mkdir -p "$app_dir" && chmod 700 "$app_dir"
  curl -fsS --noproxy '*' -X POST -H 'content-type: application/json' -d '{}' "$TOLVEX_DEVSERVER_CONTROL/token" |
    node -e "let s='';process.stdin.on('data',c=>s+=c).on('end',()=>console.log(JSON.parse(s).refresh_token))" \
      >"$app_dir/refresh-token"
  [ -s "$app_dir/refresh-token" ] || { echo "no refresh token from the provider"; exit 1; }
  chmod 600 "$app_dir/refresh-token"
}

# The runtime folder inside the scratch folder too: the sound library would leave one in /tmp.
own_runtime_dir() {
  export XDG_RUNTIME_DIR=$work/run
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

quits() {
  scratch_home_and_peers quit-early --quiet
  own_runtime_dir
  own_bus
  trap 'cleanup; own_bus_stop' EXIT
  # A browser that takes the sign-in's address and never comes back.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  export PATH=$work/bin:$PATH
  local failed=0 run mark delay account
  # the line the quit counts from, the milliseconds after it, signed in or out
  for run in "start-up: analytics|0|in" "start-up: analytics|100|in" "start-up: analytics|300|in" \
    "start-up: ready|0|in" "signed in;|0|in" "signed in;|300|in" "sign-in in the browser|300|out"; do
    IFS='|' read -r mark delay account <<<"$run"
    out=$work/out-$delay-${mark//[^a-z]/}.log
    if [ "$account" = in ]; then
      signed_in  # afresh: a run that ends early may not have kept its rotated token
    else
      rm -f "$XDG_CONFIG_HOME/app.tolvex.ulo/refresh-token"
    fi
    : >"$out"
    "$ulo" >"$out" 2>&1 &
    ulo_pid=$!
    wait_line "$mark" || { failed=1; kill -KILL "$ulo_pid" 2>/dev/null || true; ulo_pid=; continue; }
    [ "$delay" = 0 ] || sleep "0.$(printf '%03d' "$delay")"
    local t0 t1
    t0=$(now_ms)
    kill -s TERM "$ulo_pid"
    wait_end
    t1=$(now_ms)
    end_problems
    local what="quit ${delay} ms after '${mark}'"
    if [ ${#problems[@]} -gt 0 ]; then
      echo "$what: ended in $((t1 - t0)) ms, with:"; printf '  %s\n' "${problems[@]}"
      tail -n 20 "$out"
      failed=1
    else
      echo "$what: ended in order in $((t1 - t0)) ms"
    fi
  done
  return $failed
}

restart() {
  local key
  key=$(dirname "$ulo")/dev-update-key/key.sec
  if [ ! -f "$key" ]; then echo "restart into an update: skipped (the build has no development release key)"; return 0; fi
  # The feed and the analytics receiver at the port built into the program.
  scratch_home_and_peers quit-update --quiet --service-port=8082 --release-key="$key"
  own_runtime_dir
  ulo_desktop_pids=
  ulo_desktop_scratch_home=
  source "$top/scripts/desktop-env"
  own_bus
  trap 'cleanup; own_bus_stop; ulo_desktop_stop || true' EXIT
  signed_in
  # The version the restart starts: it notes the moment it runs and ends.
  export ULO_TEST_RESTART_MARK=$work/restarted-at
  local program='#!/bin/sh
date +%s%N >"$ULO_TEST_RESTART_MARK"
echo "the new version runs"
'
  node -e 'console.log(JSON.stringify({version: "99.0.0", files: {ulo: {text: process.argv[1], mode: 0o755}}, count: 1}))' \
    "$program" | curl -fsS --noproxy '*' -X POST -H 'content-type: application/json' -d @- \
    "$TOLVEX_DEVSERVER_CONTROL/release" >/dev/null
  out=$work/out-update.log
  : >"$out"
  "$ulo" >"$out" 2>&1 &
  ulo_pid=$!
  wait_line "update 99.0.0 installed" || return 1
  wait_end
  problems=()
  [ "$status" = 0 ] || problems+=("exit status '${status:-still running after 30 s}' (the new version's)")
  grep -q "the new version runs" "$out" || problems+=("the new version did not run")
  grep -q "restarting" "$out" || problems+=("no 'restarting' line")
  if grep -q "runtime shut down.*still running\|task(s) that had not ended destroyed" "$out"; then
    while IFS= read -r l; do problems+=("$l"); done < <(grep -o 'runtime shut down.*' "$out")
  fi
  local took=unknown
  if [ -s "$ULO_TEST_RESTART_MARK" ]; then
    took=$(($(cat "$ULO_TEST_RESTART_MARK") / 1000000 - $(line_ms "$(grep 'update 99.0.0 installed' "$out" | head -n 1)")))
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "restart into an update: the new version ran $took ms after the install, with:"
    printf '  %s\n' "${problems[@]}"
    tail -n 25 "$out"
    return 1
  fi
  echo "restart into an update: the new version ran $took ms after the install, the old one ended in order"
}

case $part in
  quits)
    failed=0
    quits || failed=1
    # The restart runs on in a script of its own, in a network namespace of its own.
    if unshare -n true 2>/dev/null; then
      unshare -n bash -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec bash "$0" "$1" restart' \
        "$0" "$ulo" || failed=1
    else
      echo "restart into an update: skipped (no network namespace here)"
    fi
    exit $failed
    ;;
  restart)
    unset DISPLAY DBUS_SESSION_BUS_ADDRESS
    restart
    ;;
esac
