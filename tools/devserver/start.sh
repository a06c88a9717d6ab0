#!/usr/bin/env bash
# Starts the local peers: the Tolvex server, the identity provider, the analytics receiver and the
# release feed. Other arguments go to cli.js (see README.md), e.g. --ports=0 or --access-ttl=60.
#
#   start.sh                 runs in the foreground, prints the environment; Ctrl-C stops it
#   start.sh --background    starts it as a daemon, waits until it is ready and prints
#                            `export VAR=...` lines for eval, with TOLVEX_DEVSERVER_PID to stop it
#   start.sh --stop          stops the daemon named by $TOLVEX_DEVSERVER_PID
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

if [ "$background" = 0 ]; then
  exec node "$here/cli.js" "${args[@]}"
fi

# A devserver left running by an earlier start on the same fixed port is reused, so that starting
# twice (make run, then make run again) works.
port=${TOLVEX_DEV_SERVER_PORT:-8080}
for a in "${args[@]}"; do
  case $a in --ports=*) port=${a#--ports=} ;; --server-port=*) port=${a#--server-port=} ;; esac
done
if [ "$port" != 0 ] && node "$here/cli.js" --attach="http://127.0.0.1:$port"; then
  exit 0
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
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-devserver.XXXXXX")
fi
setsid node "$here/cli.js" --print-env "${args[@]}" >"$dir/env" 2>"$dir/log" </dev/null &
pid=$!
for _ in $(seq 300); do
  if grep -q '^# ready' "$dir/env" 2>/dev/null; then
    grep -v '^# ready' "$dir/env"
    grep '^# sign in as' "$dir/env" >&2 || true
    rm -f "$dir/env"
    echo "export TOLVEX_DEVSERVER_LOG='$dir/log'"
    echo "# stop with: kill \$TOLVEX_DEVSERVER_PID  (or: bash $here/start.sh --stop)"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the devserver did not start:" >&2
    cat "$dir/log" >&2
    [ -n "$state" ] || rm -rf "$dir"
    exit 1
  fi
  sleep 0.1
done
echo "the devserver was not ready after 30 s; its log is $dir/log" >&2
kill "$pid" 2>/dev/null || true
exit 1
