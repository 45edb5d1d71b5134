#!/usr/bin/env bash
# /wakeup of two or more kolta builds side by side: each build's wakeup listener runs at once,
# and wrk (2 threads, 16 connections, the same POSTed event as bench/wakeup_throughput.sh)
# drives them in turn, round after round, the order rotating each round so that no build
# always runs after another. Per build: the median requests per second and the median CPU
# time the listener spent per request (all its threads, from /proc/<pid>/task/*/schedstat).
# The CPU time per request moves far less with the load of the machine than the rate does,
# so it is the figure to compare builds by. Not part of ctest.
# Needs wrk and python3 (which also stands in for the relay).
# Usage: bench/wakeup_builds.sh SECONDS ROUNDS KOLTA KOLTA...   (e.g. 3 16 old/kolta build/kolta)
set -euo pipefail
SECONDS_PER_RUN=$1
ROUNDS=$2
shift 2
lua=$(realpath "$(dirname "$0")/wakeup_event.lua")
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk)" >&2; exit 1; }
done

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

RELAY_PORT=$(free_port)
cat >"$work/relay.py" <<'PY'
import http.server, sys
class Relay(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_POST = do_DELETE = do_GET = answer
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Relay).serve_forever()
PY
python3 "$work/relay.py" "$RELAY_PORT" &
pids+=($!)
wait_http "$RELAY_PORT" register


cd "$work"
ports=()
listeners=()
for i in "${!builds[@]}"; do
  port=$(free_port)
  "${builds[$i]}" agent wakeup --all --slot "kolta-slot-bench$i" --port "$port" --log-file "$work/wakeup$i.log" \
    --relay "http://127.0.0.1:$RELAY_PORT" --url "http://127.0.0.1:$port/wakeup" 2>"$work/wakeup$i.err" &
  listeners+=($!)
  pids+=($!)
  ports+=("$port")
  wait_http "$port"
done
sleep 1

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ns += $1} END {printf "%.0f\n", ns}'; }
count=${#builds[@]}
for round in $(seq 1 "$ROUNDS"); do
  for k in $(seq 0 $((count - 1))); do
    i=$(((k + round) % count))
    before=$(cpu_ns "${listeners[$i]}")
    wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -s "$lua" "http://127.0.0.1:${ports[$i]}/wakeup" >"$work/wrk"
    after=$(cpu_ns "${listeners[$i]}")
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
    requests=$(awk '/requests in/ {print $1}' "$work/wrk")
    echo "$rps $(((after - before) / requests))" >>"$work/rounds$i"
  done
done

for i in "${!builds[@]}"; do
  python3 - "$work/rounds$i" "${builds[$i]}" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
rate = statistics.median(float(r[0]) for r in rows)
cpu = statistics.median(int(r[1]) for r in rows) / 1000
print(f"{sys.argv[2]}: {rate:,.0f} req/s, {cpu:.2f} us of CPU per request (medians of {len(rows)} rounds)")
PY
done
