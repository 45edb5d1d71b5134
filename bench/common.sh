# shellcheck shell=bash
# Shell pieces the wrk benchmarks share; sourced, not run. Gives a scratch directory in
# $work, the array pids of processes to end on exit (and the trap that ends them and removes
# $work), free_port and wait_http.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until http://127.0.0.1:PORT/PATH answers (PATH: healthz unless given).
wait_http() {
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$1/${2:-healthz}" && return 0
    sleep 0.01
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
