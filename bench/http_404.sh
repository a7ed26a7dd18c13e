#!/usr/bin/env bash
# The smallest JSON reply (our 404 {"error":"not found"}) over keep-alive,
# measured with wrk side by side with nginx answering a 404 with the same body
# at the same number of worker threads/processes. Everything runs on 127.0.0.1
# and stops by itself.
#
#   bench/http_404.sh [palimor-binary]
#
# Environment: BENCH_DURATION (seconds per run, default 5), BENCH_CONNS
# (default 50), BENCH_WRK_THREADS (default min(4, load CPUs)), BENCH_ROUNDS
# (default 2; the best round of each side counts).
# Output ends with one line:
#   http_404 ours_rps=N nginx_rps=N ratio=R io_threads=N cores=N
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(dirname "$HERE")"
BIN="${1:-${PALIMOR_BIN:-$ROOT/build-bench/palimor}}"
DUR="${BENCH_DURATION:-5}"
CONNS="${BENCH_CONNS:-50}"
ROUNDS="${BENCH_ROUNDS:-2}"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

[ -x "$BIN" ] || { echo "http_404: no server binary at $BIN" >&2; exit 2; }
command -v wrk >/dev/null || { echo "http_404: wrk is not installed" >&2; exit 2; }
[ -x "$NGINX" ] || { echo "http_404: nginx is not installed" >&2; exit 2; }

# Our server runs max(2, hardware threads) I/O threads; nginx gets as many workers.
CORES="$(getconf _NPROCESSORS_ONLN)"
IO_THREADS=$(( CORES > 2 ? CORES : 2 ))
# Servers on the first half of the CPUs, wrk on the other half (when there are 4+).
mapfile -t CPUS < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
NCPU=${#CPUS[@]}
SERVER_SET=()
LOAD_SET=()
if [ "$NCPU" -ge 4 ]; then
  HALF=$(( NCPU / 2 ))
  SERVER_SET=(taskset -c "$(IFS=,; echo "${CPUS[*]:0:HALF}")")
  LOAD_SET=(taskset -c "$(IFS=,; echo "${CPUS[*]:HALF}")")
  LOAD_CPUS=$(( NCPU - HALF ))
else
  LOAD_CPUS=$NCPU
fi
WRK_THREADS="${BENCH_WRK_THREADS:-$(( LOAD_CPUS < 4 ? LOAD_CPUS : 4 ))}"
[ "$WRK_THREADS" -le "$CONNS" ] || WRK_THREADS=$CONNS

WORK="$(mktemp -d /tmp/palimor-http404-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # port pid
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Requests per second of one bounded wrk run.
run_wrk() {  # url seconds
  local out
  out="$(timeout $(( $2 + 30 )) "${LOAD_SET[@]}" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$2"s --timeout 10s "$1")"
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}

# Our server, alone in a fresh home.
OUR_PORT="$(free_port)"
mkdir -p "$WORK/home"
(PALIMOR_HOME="$WORK/home" PALIMOR_ADDR="127.0.0.1:$OUR_PORT" exec "${SERVER_SET[@]}" "$BIN" \
  >"$WORK/palimor.log" 2>&1) &
PIDS+=($!)
wait_port "$OUR_PORT" "${PIDS[-1]}" || { echo "http_404: our server did not start" >&2; cat "$WORK/palimor.log" >&2; exit 1; }
OUR_URL="http://127.0.0.1:$OUR_PORT/bench-no-such-path"
BODY="$(curl -s "$OUR_URL" || true)"
[ -n "$BODY" ] || BODY='{"error":"not found"}'

# nginx with the same body (newline included) and as many workers.
NG_PORT="$(free_port)"
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $IO_THREADS;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$NG_PORT reuseport;
    location / { default_type application/json; return 404 '$BODY
'; }
  }
}
EOF
(exec "${SERVER_SET[@]}" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
  >"$WORK/nginx.log" 2>&1) &
PIDS+=($!)
wait_port "$NG_PORT" "${PIDS[-1]}" || { echo "http_404: nginx did not start" >&2; cat "$WORK/nginx.log" >&2; exit 1; }
NG_URL="http://127.0.0.1:$NG_PORT/bench-no-such-path"

OURS=0
REF=0
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
for round in $(seq "$ROUNDS"); do
  run_wrk "$OUR_URL" 1 >/dev/null   # warm-up
  o="$(run_wrk "$OUR_URL" "$DUR")"
  run_wrk "$NG_URL" 1 >/dev/null
  n="$(run_wrk "$NG_URL" "$DUR")"
  echo "round $round: ours ${o:-0} req/s, nginx ${n:-0} req/s"
  OURS="$(max "$OURS" "${o:-0}")"
  REF="$(max "$REF" "${n:-0}")"
done
RATIO="$(awk -v a="$OURS" -v b="$REF" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "0" }')"
echo "http_404 ours_rps=$OURS nginx_rps=$REF ratio=$RATIO io_threads=$IO_THREADS cores=$CORES"
