#!/usr/bin/env bash
# The real program quit while its links are open ends them as a turn's end does: a meeting that
# listens sends its end, and every link (the turn's and the watch socket) its close message, so
# the server records a normal closure (1000) rather than a drop (1006); no task is left for the
# runtime's end to destroy. A conversation turn quit with SIGTERM, a meeting with SIGINT (Ctrl+C).
#   quit_links.sh PATH/TO/ulo
set -euo pipefail
set -m  # jobs of their own: a background job of a script would otherwise ignore SIGINT
ulo=$1
if [ -z "${DISPLAY:-}" ]; then echo "no X display: skipped"; exit 0; fi
source "$(dirname "$0")/run_env.sh"
ulo_end_signal=KILL
scratch_home_and_peers quit --quiet --speech=tone
control=$TOLVEX_DEVSERVER_CONTROL
# A desktop of its own (display, window manager), and in it a sound server with a virtual
# microphone, so that the turns listen until the quit.
ulo_desktop_pids=  # only what is started here goes at the end
source "$top/scripts/desktop-env"
# In place of the desktop's bus, one of the program's own (run_env.sh).
own_bus
ulo_desktop_sound "$work/run" "$work/sound"
# The program ends before its desktop; the sound server keeps its runtime folder in $work, so it
# ends before the folder goes.
trap '[ -z "$ulo_pid" ] || { kill -s "$ulo_end_signal" "$ulo_pid" 2>/dev/null; wait "$ulo_pid" 2>/dev/null; }
  ulo_desktop_stop || true; own_bus_stop; cleanup' EXIT

# The connections the server saw on `path`, as JSON.
connections() { curl -fsS --noproxy '*' "$control/connections?path=$1"; }
# Runs a bit of JavaScript on JSON from standard input (`d` is the value); prints what it gives.
js() { node -e "let s='';process.stdin.on('data',c=>s+=c).on('end',()=>{const d=JSON.parse(s);const r=($1);if(r!==undefined)console.log(typeof r==='string'?r:JSON.stringify(r))})"; }
wait_for() {  # wait_for WHAT COMMAND...: tries the command for up to 30 s
  local what=$1 until=$((SECONDS + 30)); shift
  while [ "$SECONDS" -lt "$until" ]; do "$@" && return 0; kill -0 "$ulo_pid" 2>/dev/null || break; sleep 0.1; done
  echo "$what: not seen"; tail -n 30 "$out"; exit 1
}
logged() { grep -q -- "$1" "$out"; }
open_on() { [ "$(connections "$1" | js "d.filter(c => c.opened && !c.closed).length")" -ge 1 ]; }
loops_more_than() { [ "$(connections /loop | js "d.filter(c => c.opened).length")" -gt "$1" ]; }
meeting_announced() { [ "$(connections /loop | js "d.at(-1).meeting ? 1 : 0")" = 1 ]; }

# Signed in as after a sign-in in the browser: a refresh token of the provider's in the
# application's folder, in plain text as it is kept where no Secret Service runs.
app_dir=$XDG_CONFIG_HOME/app.tolvex.ulo
signed_in() {
  mkdir -p "$app_dir" && chmod 700 "$app_dir"
  curl -fsS --noproxy '*' -X POST -H 'content-type: application/json' -d '{}' "$control/token" |
    js "d.refresh_token" >"$app_dir/refresh-token"
  [ -s "$app_dir/refresh-token" ] || { echo "no refresh token from the provider"; exit 1; }
  chmod 600 "$app_dir/refresh-token"
}

failed=0
# mode, its key, the signal that quits, whether the server must see the meeting's end
for run in "normal - TERM no" "meeting alt+m INT yes"; do
  read -r mode key sig wants_end <<<"$run"
  out=$work/out-$mode.log
  if [ "$mode" = normal ]; then
    # The server holds the turn open until the program ends it.
    curl -fsS --noproxy '*' -X POST -H 'content-type: application/json' \
      -d '{"mode":"normal","steps":[{"wait":"end","timeout":60000}]}' "$control/turn" >/dev/null
  fi
  signed_in
  watch_before=$(connections /watch | js "d.length")
  "$ulo" >"$out" 2>&1 &
  ulo_pid=$!
  wait_for "start-up" logged "start-up: ready"
  wait_for "the page" logged "page loaded in main"
  wait_for "the watch socket" open_on /watch
  sleep 1  # the keys are taken once the page has settled
  # A fresh home starts in normal mode (choosing the mode in force logs nothing).
  if [ "$mode" != normal ]; then
    xdotool key --clearmodifiers "$key"
    wait_for "mode ${mode^}" logged "mode ${mode^}"
  fi
  loops=$(connections /loop | js "d.filter(c => c.opened).length")
  xdotool key --clearmodifiers alt+space
  wait_for "the $mode link" loops_more_than "$loops"
  [ "$mode" = meeting ] && wait_for "the meeting's id" meeting_announced
  sleep 0.5
  kill -s "$sig" "$ulo_pid"
  wait_end
  sleep 0.5  # the server records a close a moment after the program has gone
  turn=$(connections /loop | js "d.at(-1)")
  code=$(js "d.closed ? d.closed.code : 'none'" <<<"$turn")
  ups=$(js "d.up.filter(u => u.text).map(u => u.text.type).join(',')" <<<"$turn")
  watch_codes=$(connections /watch | js "d.slice($watch_before).map(c => c.closed ? c.closed.code : 'none').join(',')")
  problems=()
  [ "$status" = 0 ] || problems+=("exit status '${status:-still running after 30 s}'")
  grep -q "quit on SIG$sig" "$out" || problems+=("no 'quit on SIG$sig' line")
  [ "$code" = 1000 ] || problems+=("the $mode link closed with $code")
  [[ "$watch_codes" =~ ^(1000,?)+$ ]] || problems+=("the watch socket closed with '$watch_codes'")
  if [ "$wants_end" = yes ]; then
    [[ ",$ups," == *",end,"* ]] || problems+=("no end on the meeting link (sent: $ups)")
  fi
  if grep -q "task(s) that had not ended destroyed" "$out"; then
    problems+=("$(grep -o 'runtime shut down: .*' "$out" | head -n 1)")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "$mode, quit on SIG$sig:"; printf '  %s\n' "${problems[@]}"
    tail -n 25 "$out"
    failed=1
  else
    seen="the server saw 1000 on every link"
    [ "$wants_end" = yes ] && seen+=" and the meeting's end"
    echo "$mode, quit on SIG$sig: $seen"
  fi
done
exit $failed
