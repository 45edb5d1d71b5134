#!/usr/bin/env bash
# Dispatch latency of `kolta dispatcher run` (a /claude comment posted to /wakeup until the
# slot's /wakeup receives the dispatch message; median and p99) and its idle RSS with 8
# slots, against instant fakes on loopback. Not part of ctest.
# Usage: bench/dispatch_latency.sh [path/to/kolta] [rounds]   (default build/kolta, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
ROUNDS=${2:-2000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/dispatch_latency.cpp -o "$work/dispatch_latency" \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
"$work/dispatch_latency" "$KOLTA" "$ROUNDS"
