#!/usr/bin/env bash
# Start-up time of commands that need no network (`--help`, `agent slot-info`, a
# `__complete` request) against a trivial C++ program built here with the same compiler,
# with a user configuration file present (`--help` reads it to show the defaults).
# Usage: bench/startup.sh [path/to/kolta]   (default build/kolta)
set -euo pipefail
cd "$(dirname "$0")/.."
KOLTA=$(realpath "${1:-build/kolta}")
command -v hyperfine >/dev/null || { apt-get install -y -qq hyperfine >/dev/null; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/trivial.cpp" <<'CPP'
#include <iostream>
#include <string>
int main(int argc, char** argv) { std::string s = argc > 1 ? argv[1] : "hello"; std::cout << s << '\n'; }
CPP
g++ -O2 -std=c++20 "$work/trivial.cpp" -o "$work/trivial"
mkdir -p "$work/kolta-slot-3/src" "$work/home/.config/kolta"
cat > "$work/home/.config/kolta/config.yml" <<'YML'
# deployment defaults
forgejo_host: https://git.example.org:3000
repo: team/app
relay_url: https://relay.example.org
matrix_homeserver: https://matrix.example.org
matrix_domain: example.org
sourcebot_host: sourcebot.example.org
email_domain: example.org
YML
export HOME="$work/home"
"$KOLTA" agent register --help | grep -q 'default "team/app"' || { echo "startup: the configuration file was not read" >&2; exit 1; }
cd "$work/kolta-slot-3/src"

hyperfine -N --warmup 50 --runs 300 --export-json "$work/result.json" \
  -n trivial "$work/trivial" \
  -n help "$KOLTA --help" \
  -n slot-info "$KOLTA agent slot-info" \
  -n complete "$KOLTA __complete pr l" >/dev/null

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["trivial"]["median"]
print(f"{'command':<12} {'median ms':>10} {'mean ms':>10} {'ratio':>7}")
for name in ("trivial", "help", "slot-info", "complete"):
    x = r[name]
    print(f"{name:<12} {x['median']*1000:>10.2f} {x['mean']*1000:>10.2f} {x['median']/base:>7.2f}")
PY
