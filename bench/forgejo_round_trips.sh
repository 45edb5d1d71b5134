#!/usr/bin/env bash
# Round trips to Forgejo: connections, TLS handshakes, requests, round trips and time of
# `issue view --comments`, `forgejo provision` of one new account and a /claude comment
# through the dispatcher, against a TLS Forgejo stand-in behind a delay proxy on loopback
# (each direction held 10 ms). Not part of ctest.
# Usage: bench/forgejo_round_trips.sh [path/to/kolta] [rounds] [delay-ms]   (default build/kolta, 5, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
ROUNDS=${2:-5}
DELAY=${3:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
# shellcheck disable=SC2046
g++ -O2 -std=c++20 bench/forgejo_round_trips.cpp -o "$work/forgejo_round_trips" \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -lpthread
"$work/forgejo_round_trips" "$KOLTA" "$work/cert.pem" "$work/key.pem" "$ROUNDS" "$DELAY"
