#!/usr/bin/env bash
# `kolta relay run` on loopback: webhooks accepted per second and webhook-to-delivery p50 and
# p99 to one wildcard and ten issue targets; then events queued for a target that is down
# (RSS, database size) and the catch-up rate once it is back. With "kills": the relay killed
# 20 times during 500 webhooks, every answered one delivered once and in order. Not part of ctest.
# Usage: bench/relay.sh [path/to/kolta] [webhooks] [queued]   (default build/kolta, 2000, 100000)
#        bench/relay.sh [path/to/kolta] kills
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/relay.cpp -o "$work/relay" $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
"$work/relay" "$KOLTA" "${2:-2000}" "${3:-100000}"
