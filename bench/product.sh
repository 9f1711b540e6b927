#!/usr/bin/env bash
# Every product benchmark in one run, printed as one table (bench/product.py): start to the setup
# page painted and idle memory of all processes against the web-view floor and Chromium's app
# mode of the shared anchors, alternating; the `ipc` round trip against the floor; a streamed
# answer's paint frames in the overlay page; the conversation store and answer stream benchmarks;
# listening: CPU per process and thread against the listening floor, the bar's idle cost, private
# memory over a long listening run with questions asked (bench/listen_cpu.py).
# Runs inside a throw-away desktop session (scripts/session) with the try-it back end.
# Usage: bench/product.sh [build dir, default build]   (env: ROUNDS=5 MEM_ROUNDS=3 OUT=dir;
#   ONLY=paint runs only the overlay's answer figures; PAINT_RUNS=3 QUESTIONS=600;
#   LISTEN_ROUNDS=2 GROWTH_MINUTES=10)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${_VANTRELO_IN_SESSION:-}" ]; then
  scripts/setup --bench >/dev/null
  BUILD=$(realpath "${1:-build}")
  cmake --build "$BUILD" --target vantrelo vantrelo-fake-backend bench_drive bench_ipc_roundtrip \
    bench_convo bench_answer bench_listen_latency bench_listen_floor >/dev/null
  cmake --build "$BUILD" --target bench_overlay_paint >/dev/null 2>&1 || true  # with the overlay page
  if [ -z "${ANCHORS:-}" ]; then  # the shared harness beside the checkout (or a worktree's)
    for d in .. ../.. ../../..; do
      [ -f "$d/shared/reference/anchors/bench.py" ] && { ANCHORS=$(realpath "$d/shared/reference/anchors"); break; }
    done
  fi
  [ -n "${ANCHORS:-}" ] || { echo "bench: no anchors (set ANCHORS=<path to reference/anchors>)" >&2; exit 2; }
  FLOOR_BUILD=${FLOOR_BUILD:-/tmp/vantrelo-floor-build}
  cmake -S "$ANCHORS/floor" -B "$FLOOR_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$FLOOR_BUILD" >/dev/null
  export BUILD ANCHORS FLOOR_BUILD
  exec scripts/session bash "$0" 2> >(grep -v -E '^dbus-daemon|SpiRegistry' >&2)
fi

OUT=${OUT:-$(mktemp -d /tmp/vantrelo-bench.XXXXXX)}  # raw results and the programs' logs
mkdir -p "$OUT"
"$BUILD/tests/fake_backend/vantrelo-fake-backend" > "$OUT/backend.out" 2> "$OUT/backend.log" &
BACKEND=$!
trap 'kill $BACKEND 2>/dev/null; wait $BACKEND 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$OUT/backend.out" ] && break; sleep 0.05; done
URL=$(head -1 "$OUT/backend.out")
python3 bench/product.py --build "$BUILD" --anchors "$ANCHORS" --floor "$FLOOR_BUILD/anchor_floor" \
  --server-url "$URL" --rounds "${ROUNDS:-5}" --mem-rounds "${MEM_ROUNDS:-3}" --out "$OUT" \
  --only "${ONLY:-all}" --paint-runs "${PAINT_RUNS:-3}" --questions "${QUESTIONS:-600}" \
  --listen-rounds "${LISTEN_ROUNDS:-2}" --growth-minutes "${GROWTH_MINUTES:-10}"
