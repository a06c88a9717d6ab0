#!/usr/bin/env bash
# Starts the local peers: the Tolvex server, the identity provider, the analytics receiver and the
# release feed. Other arguments go to cli.js (see README.md), e.g. --ports=0 or --access-ttl=60.
#
#   start.sh                 runs in the foreground, prints the environment; Ctrl-C stops it
#   start.sh --background    starts it as a daemon, waits until it is ready and prints
#                            `export VAR=...` lines for eval, with TOLVEX_DEVSERVER_PID to stop it
#   start.sh --stop          stops the daemon named by $TOLVEX_DEVSERVER_PID
#
# Ports: one that the caller names (--ports, --server-port, ..., or TOLVEX_DEV_*_PORT) is taken as
# given, and a start fails when something else holds it. Each one left to the default (8080, 8081,
# 8082, 8083: a development build's signed-in page, analytics and release feed sit there) is used
# when it is free; when something else holds it, a free one of the system's choosing takes its
# place and a line on stderr says so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The Node.js the project's install step brought, when it brought one.
[ ! -f "$here/../../scripts/node-path" ] || source "$here/../../scripts/node-path"

background=0
args=()
for a in "$@"; do
  case $a in
    --background) background=1 ;;
    --stop)
      pid=${TOLVEX_DEVSERVER_PID:?no TOLVEX_DEVSERVER_PID in the environment}
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        if ! kill -0 "$pid" 2>/dev/null; then
          # The temporary folder of a start without a state folder goes with it.
          log_dir=$(dirname "${TOLVEX_DEVSERVER_LOG:-/nonexistent/x}")
          case $(basename "$log_dir") in tolvex-devserver.??????) rm -rf "$log_dir" ;; esac
          exit 0
        fi
        sleep 0.1
      done
      echo "devserver $pid did not stop" >&2
      exit 1
      ;;
    *) args+=("$a") ;;
  esac
done

if [ ! -d "$here/node_modules/ws" ] || [ ! -d "$here/node_modules/oidc-provider" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts --no-progress --loglevel=error) >&2
fi

# The ports left to their defaults: the default where it is free, else one the system picks.
# Each one is held until all are chosen, so that no two get the same.
host=127.0.0.1
named=" "
for a in "${args[@]}"; do
  case $a in
    --ports=*) named+="server provider service signed-in " ;;
    --server-port=* | --provider-port=* | --service-port=* | --signed-in-port=*)
      a=${a#--}; named+="${a%-port=*} " ;;
    --host=*) host=${a#--host=} ;;
  esac
done
[ -n "${TOLVEX_DEV_SERVER_PORT:-}" ] && named+="server "
[ -n "${TOLVEX_DEV_PROVIDER_PORT:-}" ] && named+="provider "
[ -n "${TOLVEX_DEV_SERVICE_PORT:-}" ] && named+="service "
[ -n "${TOLVEX_DEV_SIGNED_IN_PORT:-}" ] && named+="signed-in "
choose_ports() {
  local wanted=() name port
  for name in server:8080 provider:8081 service:8082 signed-in:8083; do
    [[ $named == *" ${name%:*} "* ]] || wanted+=("$name")
  done
  [ ${#wanted[@]} -gt 0 ] || return 0
  # name:port lines for each wanted port, in order.
  node -e '
    const net = require("node:net");
    const [host, ...wanted] = process.argv.slice(1);
    const open = (port) => new Promise((ok, no) => {
      const s = net.createServer();
      s.once("error", no);
      s.listen(port, host, () => ok(s));
    });
    (async () => {
      const held = [];
      for (const w of wanted) {
        const [name, port] = [w.slice(0, w.lastIndexOf(":")), Number(w.slice(w.lastIndexOf(":") + 1))];
        const s = await open(port).catch(() => open(0));
        held.push(s);
        console.log(`${name}:${port}:${s.address().port}`);
      }
      for (const s of held) s.close();
    })().catch((e) => { console.error(e.message); process.exit(1); });
  ' "$host" "${wanted[@]}" | while IFS=: read -r name port got; do
    [ "$port" = "$got" ] || echo "devserver: the default port $port ($name) is taken; using $got" >&2
    echo "--$name-port=$got"
  done
}
if [ "$background" = 0 ]; then
  port_args=()
  mapfile -t port_args < <(choose_ports)
  exec node "$here/cli.js" "${port_args[@]}" "${args[@]}"
fi

# The daemon's output goes into the state folder when there is one (--state or TOLVEX_DEV_STATE),
# else into a temporary folder that --stop removes. The export lines (with the password) are
# deleted once read.
state=${TOLVEX_DEV_STATE:-}
for a in "${args[@]}"; do
  case $a in --state=*) state=${a#--state=} ;; esac
done
if [ -n "$state" ]; then
  mkdir -p "$state" && chmod 700 "$state"
  dir=$(cd "$state" && pwd)
  rm -f "$dir/env"
  # A daemon left running on this state folder by an earlier start (make run ended by SIGKILL) is
  # reused, so that two daemons never share one state; it is found by the address it recorded
  # there and must name this folder as its state. A devserver of anyone else is never joined.
  if [ -s "$dir/daemon" ] && lines=$(node "$here/cli.js" --attach="$(cat "$dir/daemon")" 2>/dev/null) &&
    grep -qxF "export TOLVEX_DEVSERVER_STATE='$dir'" <<<"$lines"; then
    echo "$lines"
    echo "export TOLVEX_DEVSERVER_LOG='$dir/log'"
    grep '^# sign in as' <<<"$lines" >&2 || true
    exit 0
  fi
  rm -f "$dir/daemon"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-devserver.XXXXXX")
fi

# A port chosen as free may be taken by someone else before the daemon listens on it: then the
# ports are chosen again (only those left to their defaults can change).
for attempt in 1 2 3; do
  port_args=()
  mapfile -t port_args < <(choose_ports)
  setsid node "$here/cli.js" --print-env "${port_args[@]}" "${args[@]}" >"$dir/env" 2>"$dir/log" </dev/null &
  pid=$!
  for _ in $(seq 300); do
    if grep -q '^# ready' "$dir/env" 2>/dev/null; then
      server=$(sed -n "s/^export TOLVEX_DEVSERVER_CONTROL='\(.*\)\/_control'$/\1/p" "$dir/env")
      [ -n "$state" ] && [ -n "$server" ] && echo "$server" >"$dir/daemon"
      grep -v '^# ready' "$dir/env"
      grep '^# sign in as' "$dir/env" >&2 || true
      rm -f "$dir/env"
      echo "export TOLVEX_DEVSERVER_LOG='$dir/log'"
      # (A kill of the pid alone leaves a start's temporary log folder behind.)
      echo "# stop with: bash $here/start.sh --stop"
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the devserver was not ready after 30 s; its log is $dir/log" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  taken=$(grep -o 'EADDRINUSE.*' "$dir/log" | grep -oE '[0-9.]+:[0-9]+' | head -n 1 || true)
  [ "$attempt" -lt 3 ] && [ -n "$taken" ] && printf '%s\n' "${port_args[@]}" | grep -qx -- "--.*-port=${taken##*:}" || break
done
if [ -n "$taken" ]; then
  echo "the devserver did not start: $taken is taken by another program (a port that was named for it):" >&2
else
  echo "the devserver did not start:" >&2
fi
cat "$dir/log" >&2
rm -f "$dir/env"
[ -n "$state" ] || rm -rf "$dir"
exit 1
