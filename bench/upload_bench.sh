#!/usr/bin/env bash
# Uploads 20 files of 10 MB to the local peer with the program's workspace upload and with a
# plain `curl -F` of the same files, in the same run, and prints throughput and peak memory.
# Peak memory is also measured with 20 files of 1 MB: a streamed upload's does not grow with the
# files. Usage: bash bench/upload_bench.sh [build folder]   (after `make build`)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"
bench="$build/bench/ulo_bench"
[ -x "$bench" ] || { echo "no $bench: run make build first" >&2; exit 1; }
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

work="$(mktemp -d /tmp/ulo-upload-bench-XXXXXX)"
coproc PEERS { node "$root/tools/devserver/cli.js" --ports=0 --print-json --stdin-lifeline --quiet --speech=tone; }
trap 'exec {PEERS[1]}>&-; rm -rf "$work"' EXIT
read -r info <&"${PEERS[0]}"
server="$(node -e 'console.log(JSON.parse(process.argv[1]).server)' "$info")"
control="$(node -e 'console.log(JSON.parse(process.argv[1]).control)' "$info")"
token="$(curl -s -X POST "$control/token" -H 'Content-Type: application/json' -d '{}' |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).access_token))')"

make_files() {  # folder, size in MB
  mkdir -p "$1"
  for i in $(seq -w 1 20); do head -c "$(( $2 * 1048576 ))" /dev/urandom > "$1/file$i.bin"; done
}
make_files "$work/10mb" 10
make_files "$work/1mb" 1
runs=5

ours() {  # folder -> prints "seconds-per-upload peak-kB"
  local out
  out="$( { /usr/bin/time -f 'RSS %M' env ULO_BENCH_SERVER="$server" ULO_BENCH_TOKEN="$token" ULO_BENCH_FILES="$1" \
      "$bench" --benchmark_filter=BM_WorkspaceUpload --benchmark_format=json 2>&1; } )"
  local ms rss
  ms="$(printf '%s\n' "$out" | sed -n 's/.*"real_time": \([0-9.e+]*\).*/\1/p' | head -1)"
  rss="$(printf '%s\n' "$out" | sed -n 's/^RSS \([0-9]*\)$/\1/p')"
  echo "$(node -e "console.log((+process.argv[1]/1000).toFixed(3))" "$ms") $rss"
}

theirs() {  # folder -> seconds per upload
  local args=() f
  for f in "$1"/*.bin; do args+=(-F "file=@$f"); done
  local start end
  start="$(date +%s.%N)"
  for _ in $(seq 1 $runs); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "${args[@]}" "$server/workspace/files")"
    [ "$code" = 201 ] || { echo "curl: status $code" >&2; exit 1; }
  done
  end="$(date +%s.%N)"
  node -e "console.log(((+process.argv[2]-+process.argv[1])/$runs).toFixed(3))" "$start" "$end"
}

mb=200
read -r ours_s ours_rss <<<"$(ours "$work/10mb")"
curl_s="$(theirs "$work/10mb")"
read -r _ small_rss <<<"$(ours "$work/1mb")"
node -e '
const [o, c, rss, small, mb] = process.argv.slice(1).map(Number);
console.log(`20 files of 10 MB (${mb} MiB) to the local peer, mean of 5 uploads:`);
console.log(`  workspace_upload  ${o.toFixed(3)} s  ${(mb / o).toFixed(1)} MiB/s`);
console.log(`  curl -F           ${c.toFixed(3)} s  ${(mb / c).toFixed(1)} MiB/s`);
console.log(`  ratio             ${(c / o).toFixed(2)} (goal >= 0.9)`);
console.log(`  peak RSS          ${(rss / 1024).toFixed(1)} MiB with 10 MB files, ${(small / 1024).toFixed(1)} MiB with 1 MB files`);
' "$ours_s" "$curl_s" "$ours_rss" "$small_rss" "$mb"
