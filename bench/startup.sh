#!/usr/bin/env bash
# Start to the setup page painted and idle memory of all processes (web processes included),
# the product against the bare GTK + WebKitGTK floor, alternating runs, with the shared
# anchor harness; then the `ipc` round trip of the product and of the floor.
# Usage: bench/startup.sh [build dir, default build] [pairs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
PAIRS=${2:-5}
ANCHORS=${ANCHORS:-$(realpath ../shared/reference/anchors)}  # the shared harness beside the checkout
FLOOR_BUILD=${FLOOR_BUILD:-/tmp/vantrelo-floor-build}
OUT=${OUT:-$(mktemp -d /tmp/vantrelo-bench.XXXXXX)}  # raw results and the programs' stderr
cmake -S "$ANCHORS/floor" -B "$FLOOR_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$FLOOR_BUILD" >/dev/null
scripts/session python3 "$ANCHORS/bench.py" \
  --a-name product --a-cmd "$BUILD/vantrelo" --a-signal 'stdout:^LOADED ' \
  --a-env 'WEBKIT_DISABLE_COMPOSITING_MODE=1 VANTRELO_REPORT_FIRST_PAINT=1' \
  --b-name floor --b-cmd "$FLOOR_BUILD/anchor_floor" --b-signal 'stdout:^LOADED ' \
  --b-env 'WEBKIT_DISABLE_COMPOSITING_MODE=1' \
  --pairs "$PAIRS" --mem-pairs 3 --warmup 1 --out "$OUT/bench.json" 2>&1 | grep -v -E '^dbus-daemon|SpiRegistry'
for i in 1 2 3; do
  scripts/session "$BUILD/bench/bench_ipc_roundtrip" 1000 100 2>/dev/null | grep '^RT '
  scripts/session "$FLOOR_BUILD/anchor_floor" --rt=1000 --rt-warmup=100 --rt-mode=reply \
    2>/dev/null | grep '^RT '
done
