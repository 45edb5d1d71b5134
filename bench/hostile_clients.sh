#!/usr/bin/env bash
# Both services under hostile clients (bench/hostile_clients.cpp): 2,000 connections from
# 127.0.0.1 dripping a request head a few bytes at a time while /healthz is asked from
# 127.0.0.2, then five floods of 18 x 32 idle connections from 127.0.0.11-28 (past the 512
# cap), each held 3 s and closed; then a full house of 16, then 32 addresses x 32 connections
# that re-open at once while 127.0.0.2 sends keyed /wakeup posts and /healthz (answered within
# 1 s?); /healthz latency and recovery, the service's peak threads and RSS. Each service runs
# twice:
# as the current user, and as an unprivileged user under a task limit (RLIMIT_NPROC, as
# `ulimit -u` sets it; needs root to switch users). Not part of ctest.
# Usage: bench/hostile_clients.sh [path/to/kolta] [seconds] [connections] [user] [task-limit]
#        (default build/kolta, 30, 2000, nobody, 300)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
SECONDS_PER_RUN=${2:-30}
CONNECTIONS=${3:-2000}
LIMITED_USER=${4:-nobody}
TASK_LIMIT=${5:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/hostile_clients.cpp -o "$work/hostile_clients" \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
chmod 755 "$work"  # the limited user runs kolta from the build tree, not from here

for service in wakeup dispatcher; do
  "$work/hostile_clients" "$KOLTA" "$service" "$SECONDS_PER_RUN" "$CONNECTIONS"
  if [ "$(id -u)" -eq 0 ]; then
    "$work/hostile_clients" "$KOLTA" "$service" "$SECONDS_PER_RUN" "$CONNECTIONS" "$LIMITED_USER" "$TASK_LIMIT"
  else
    echo "$service as $LIMITED_USER with a task limit: skipped (needs root to switch users)"
  fi
done
