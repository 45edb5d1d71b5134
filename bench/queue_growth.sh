#!/usr/bin/env bash
# Queue growth of `kolta dispatcher run`: 8 clients post 1,000 /claude comments that all
# queue; the rate of items 901-1,000 against items 1-100. Not part of ctest.
# Usage: bench/queue_growth.sh [path/to/kolta] [rounds]   (default build/kolta, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
ROUNDS=${2:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/queue_growth.cpp -o "$work/queue_growth" \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
for ((i = 1; i <= ROUNDS; i++)); do
  "$work/queue_growth" "$KOLTA"
done
