# Sourced by the scripts that run the real program (startup_order.sh, stop_signals.sh,
# quit_links.sh): a scratch home, the local peers on ports of their own with their addresses
# exported, a stand-in for the browser (the program opens the sign-in at its first start, and a
# test never starts the machine's browser: the addresses go to $work/opened), and a clean-up at
# exit that ends the program ($ulo_pid, with $ulo_end_signal), then the peers, then the folder.
#   source "$(dirname "$0")/run_env.sh"
#   scratch_home_and_peers NAME [PEER OPTION...]   # sets $work
#   own_bus                                        # after it; own_bus_stop in the exit trap
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/node-path"
work=
peers_pid=
ulo_pid=
ulo_end_signal=TERM

cleanup() {
  # The web view's helpers may still be writing into the folder for a moment after the program
  # ends: wait for it, and never let the clean-up decide the result.
  if [ -n "$ulo_pid" ]; then kill -s "$ulo_end_signal" "$ulo_pid" 2>/dev/null || true; wait "$ulo_pid" 2>/dev/null || true; fi
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  [ -n "$work" ] || return 0
  # A helper of the web view (GStreamer's registry scan) can still write into the home's cache a
  # moment after the program has gone: remove the folder until it has stayed away for a second
  # (3 s at most).
  local absent=0 i
  for i in $(seq 15); do
    if [ -e "$work" ]; then
      absent=0
      rm -rf "$work" 2>/dev/null || true
    else
      absent=$((absent + 1))
      [ "$absent" -lt 5 ] || break
    fi
    sleep 0.2
  done
  return 0
}

# Waits (up to 30 s) for the program ($ulo_pid) to end; sets $status (empty when it did not end).
wait_end() {
  status=
  local until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ]; do
    if ! kill -0 "$ulo_pid" 2>/dev/null; then
      set +e; wait "$ulo_pid"; status=$?; set -e
      break
    fi
    sleep 0.01
  done
  ulo_pid=
}

scratch_home_and_peers() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-$1.XXXXXX")
  shift
  trap cleanup EXIT
  export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data \
    XDG_CACHE_HOME=$work/cache
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  # The program opens addresses through xdg-open, found on PATH.
  mkdir -p "$work/bin"
  cat >"$work/bin/xdg-open" <<OPEN
#!/bin/sh
printf '%s\n' "\$*" >>'$work/opened'
OPEN
  chmod 755 "$work/bin/xdg-open"
  export PATH=$work/bin:$PATH BROWSER=$work/bin/xdg-open
  if [ -f "$top/tools/devserver/cli.js" ] && [ -d "$top/tools/devserver/node_modules" ]; then
    node "$top/tools/devserver/cli.js" --ports=0 --print-env "$@" >"$work/peers.env" 2>"$work/peers.log" &
    peers_pid=$!
    for _ in $(seq 200); do grep -q '^# ready' "$work/peers.env" 2>/dev/null && break; sleep 0.1; done
    eval "$(grep '^export' "$work/peers.env")"
  fi
}

# In place of the desktop's bus, one of the program's own with no services to start on demand: a
# keyring started by the bus would prompt on the display and take the keyboard.
bus_pid=
own_bus() {
  # Its socket lies in the scratch folder, which goes at the end.
  cat >"$work/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
XML
  local bus
  bus=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1)
  bus_pid=${bus##*$'\n'}
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
}
own_bus_stop() { [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true; }
