#!/usr/bin/env bash
# Throughput of the wakeup listener's /wakeup against nginx's `return 200` on the same
# machine (wrk, 2 threads, 16 connections, loopback, the same POSTed event for both), the
# check that every accepted event is in the log exactly once, and the idle listener's RSS.
# nginx also stands in for the relay (it answers /register with 200). Not part of ctest.
# Needs wrk and nginx (Debian: apt-get install wrk nginx-light).
# Usage: bench/wakeup_throughput.sh [path/to/kolta] [seconds]   (default build/kolta, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
SECONDS_PER_RUN=${2:-10}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$1/healthz" && return 0
    sleep 0.01
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

NGINX_PORT=$(free_port)
WAKEUP_PORT=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_http "$NGINX_PORT"

# Each request carries a unique id (thread number and count) so the log can be checked
# for lost and duplicated events.
cat >"$work/post.lua" <<'EOF'
local threads = {}
local next_id = 0
function setup(thread)
  next_id = next_id + 1
  thread:set("tid", next_id)
end
function init(args)
  n = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  return wrk.format(nil, "/wakeup", nil,
    '{"event":"dispatch","repo":"qrvl/kolta","issue":42,"intent":"fix the flaky test","id":"' .. tid .. '-' .. n .. '"}')
end
EOF

run_wrk() {  # port -> prints requests/second, leaves wrk's output in $work/wrk-<port>.txt
  wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -s "$work/post.lua" "http://127.0.0.1:$1/wakeup" >"$work/wrk-$1.txt"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$1.txt"
}

cd "$work"
"$KOLTA" agent wakeup --all --slot kolta-slot-bench --port "$WAKEUP_PORT" --log-file "$work/wakeup.log" \
  --relay "http://127.0.0.1:$NGINX_PORT" --url "http://127.0.0.1:$WAKEUP_PORT/wakeup" 2>"$work/wakeup.err" &
wakeup_pid=$!
pids+=($wakeup_pid)
wait_http "$WAKEUP_PORT"
sleep 2
idle_rss=$(rss_kib "$wakeup_pid")

nginx_rps=$(run_wrk "$NGINX_PORT")
wakeup_rps=$(run_wrk "$WAKEUP_PORT")
sleep 0.5
completed=$(awk '/requests in/ {print $1}' "$work/wrk-$WAKEUP_PORT.txt")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk-$WAKEUP_PORT.txt")
errors=$(grep -c 'Socket errors' "$work/wrk-$WAKEUP_PORT.txt" || true)

# Lines, distinct ids, duplicates, torn lines, and per-thread gaps (ids never logged below
# the highest logged id of that thread).
read -r lines distinct dups torn gaps < <(python3 - "$work/wakeup.log" <<'EOF'
import json, sys
seen, dups, torn, top = set(), 0, 0, {}
lines = 0
with open(sys.argv[1], "rb") as f:
    for raw in f:
        lines += 1
        if not raw.startswith(b"WAKEUP ") or not raw.endswith(b"\n"):
            torn += 1
            continue
        try:
            ev = json.loads(raw[7:])
        except ValueError:
            torn += 1
            continue
        i = ev["id"]
        if i in seen:
            dups += 1
        seen.add(i)
        t, n = i.split("-")
        top[t] = max(top.get(t, 0), int(n))
gaps = sum(top[t] - sum(1 for i in seen if i.split("-")[0] == t) for t in top)
print(lines, len(seen), dups, torn, gaps)
EOF
)

kill -TERM "$wakeup_pid"
wait "$wakeup_pid" || true

ratio=$(python3 -c "print(f'{$wakeup_rps / $nginx_rps:.3f}')")
echo "nginx return 200:      $nginx_rps req/s"
echo "kolta agent wakeup:    $wakeup_rps req/s   (ratio $ratio; bar >= 0.45)"
echo "wrk completed:         $completed requests (non-2xx: ${non2xx:-0}, socket error lines: $errors)"
echo "WAKEUP lines in log:   $lines (distinct events $distinct, duplicates $dups, torn $torn, missing ids $gaps)"
echo "  (lines may exceed wrk's count by requests still in flight when wrk stopped; at most 16)"
echo "idle RSS:              $idle_rss KiB   (bar < 8192 KiB)"
tail -n 2 "$work/wakeup.err"
