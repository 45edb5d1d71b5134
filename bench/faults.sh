#!/usr/bin/env bash
# Faults injected into `kolta dispatcher run` (a hung slot, a slow slot, SIGKILL mid-burst, a
# state file that cannot be written, SIGSTOP): comments posted, acknowledged, refused, lost, duplicated,
# and the answer times of comments for healthy slots while one slot hangs. Not part of ctest.
# Usage: bench/faults.sh [path/to/kolta] [comments per scenario]   (default build/kolta, 400)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
COMMENTS=${2:-400}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/faults.cpp -o "$work/faults" $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
"$work/faults" "$KOLTA" "$COMMENTS"
