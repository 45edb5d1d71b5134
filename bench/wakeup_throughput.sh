#!/usr/bin/env bash
# Throughput of the wakeup listener's /wakeup against nginx's `return 200` on the same
# machine (wrk, 2 threads, 16 connections, loopback, the same POSTed event for both), the
# check that every accepted event is in the log exactly once, and the idle listener's RSS.
# nginx also stands in for the relay (it answers /register with 200). Not part of ctest.
# Needs wrk and nginx (Debian: apt-get install wrk nginx-light).
# The two servers are measured in alternating rounds and the best round of each is kept,
# so that a burst of other load on the machine does not decide the ratio; the ratio of the
# medians is printed beside it.
# Usage: bench/wakeup_throughput.sh [path/to/kolta] [seconds] [rounds]   (default build/kolta, 5, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
SECONDS_PER_RUN=${2:-5}
ROUNDS=${3:-3}
LUA=$(realpath bench/wakeup_event.lua)
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light)" >&2; exit 1; }
done

# shellcheck source=bench/common.sh
source bench/common.sh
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


run_wrk() {  # port round -> prints requests/second; wrk's output stays in $work/wrk-<port>-<round>.txt
  wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -s "$LUA" "http://127.0.0.1:$1/wakeup" -- "$2" >"$work/wrk-$1-$2.txt"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$1-$2.txt"
}
best() { sort -g | tail -n 1; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

cd "$work"
"$KOLTA" agent wakeup --all --slot kolta-slot-bench --port "$WAKEUP_PORT" --log-file "$work/wakeup.log" \
  --relay "http://127.0.0.1:$NGINX_PORT" --url "http://127.0.0.1:$WAKEUP_PORT/wakeup" 2>"$work/wakeup.err" &
wakeup_pid=$!
pids+=("$wakeup_pid")
wait_http "$WAKEUP_PORT"
sleep 2
idle_rss=$(rss_kib "$wakeup_pid")

: >"$work/nginx.rps"
: >"$work/wakeup.rps"
for round in $(seq 1 "$ROUNDS"); do
  run_wrk "$NGINX_PORT" "$round" >>"$work/nginx.rps"
  run_wrk "$WAKEUP_PORT" "$round" >>"$work/wakeup.rps"
done
sleep 0.5
nginx_rps=$(best <"$work/nginx.rps")
wakeup_rps=$(best <"$work/wakeup.rps")
nginx_median=$(median <"$work/nginx.rps")
wakeup_median=$(median <"$work/wakeup.rps")
completed=$(cat "$work"/wrk-"$WAKEUP_PORT"-*.txt | awk '/requests in/ {n += $1} END {print n}')
non2xx=$(cat "$work"/wrk-"$WAKEUP_PORT"-*.txt | awk '/Non-2xx/ {n += $NF} END {print n + 0}')
errors=$(cat "$work"/wrk-"$WAKEUP_PORT"-*.txt | grep -c 'Socket errors' || true)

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
        t, n = i.rsplit("-", 1)
        top[t] = max(top.get(t, 0), int(n))
count = {}
for i in seen:
    t = i.rsplit("-", 1)[0]
    count[t] = count.get(t, 0) + 1
gaps = sum(top[t] - count[t] for t in top)
print(lines, len(seen), dups, torn, gaps)
EOF
)

kill -TERM "$wakeup_pid"
wait "$wakeup_pid" || true

ratio=$(python3 -c "print(f'{$wakeup_rps / $nginx_rps:.3f}')")
median_ratio=$(python3 -c "print(f'{$wakeup_median / $nginx_median:.3f}')")
echo "nginx return 200:      $nginx_rps req/s   (best of: $(tr '\n' ' ' <"$work/nginx.rps"))"
echo "kolta agent wakeup:    $wakeup_rps req/s   (best of: $(tr '\n' ' ' <"$work/wakeup.rps"))"
echo "ratio:                 $ratio   (bar >= 0.8)"
echo "ratio of the medians:  $median_ratio   ($wakeup_median vs $nginx_median req/s; a lucky round moves the best figures)"
echo "wrk completed:         $completed requests over $ROUNDS rounds (non-2xx: $non2xx, socket error lines: $errors)"
echo "WAKEUP lines in log:   $lines (distinct events $distinct, duplicates $dups, torn $torn, missing ids $gaps)"
echo "  (lines may exceed wrk's count, and ids go missing, only by requests still in flight"
echo "   when wrk stopped a round: at most 16 a round)"
echo "idle RSS:              $idle_rss KiB   (bar < 8192 KiB)"
tail -n 2 "$work/wakeup.err"
