#!/usr/bin/env bash
# Every product benchmark in one run, printed as one table (bench/product.py): start to the setup
# page painted and idle memory of all processes against the web-view floor (bench/floor: a bare
# GTK + WebKitGTK window showing a small page) and, when it is installed, Chromium's app mode
# showing the same page, alternating; the `ipc` round trip against the floor; a streamed answer's
# paint frames in the overlay page against a bare web view; the conversation store and answer
# stream benchmarks; listening: the audio road's spacing and latency, CPU per process and thread
# against the listening floor, the bar's idle cost (bench/listen_*).
# Runs inside a throw-away desktop session (scripts/session) with the try-it back end.
# Usage: bench/product.sh [--overlay] [--growth MINUTES] [build dir, default build]
#   --overlay         also the overlay's whole answer table: answers up to 4 MB, the optimising
#                     JIT on, a run of QUESTIONS questions, a 1,000-message history
#   --growth MINUTES  also the long listening run: private memory while listening for MINUTES
#                     with questions asked (10 is a good length; the run takes that much longer)
#   env: ROUNDS=5 MEM_ROUNDS=3 OUT=dir; ONLY=paint runs only the overlay's answer table;
#        PAINT_RUNS=3 QUESTIONS=600 LISTEN_ROUNDS=2
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${_VANTRELO_IN_SESSION:-}" ]; then
  GROWTH_MINUTES=0 OVERLAY=
  while [ $# -gt 0 ]; do
    case "$1" in
      --overlay) OVERLAY=--overlay; shift ;;
      --growth) GROWTH_MINUTES=${2:?--growth takes minutes}; shift 2 ;;
      --growth=*) GROWTH_MINUTES=${1#--growth=}; shift ;;
      -*) echo "bench/product.sh: unknown option '$1' (--overlay, --growth MINUTES)" >&2; exit 2 ;;
      *) break ;;
    esac
  done
  # What the bench runs in: the headless session, xdotool, Google Benchmark (the test set-up).
  # Chromium is measured when installed (scripts/setup --bench).
  scripts/setup --test >/dev/null
  BUILD=$(realpath -m "${1:-build}")
  # Configured with the tests' helpers and the benchmarks (a clone's first run, or a folder
  # scripts/run made with neither), under the build folder's lock.
  VANTRELO_BUILD_DIR="$BUILD" scripts/build -DVANTRELO_TESTS=ON -DVANTRELO_BENCH=ON >/dev/null
  export BUILD GROWTH_MINUTES OVERLAY
  exec scripts/session bash "$0" 2> >(grep -v -E '^dbus-daemon|SpiRegistry' >&2)
fi

OUT=${OUT:-$(mktemp -d /tmp/vantrelo-bench.XXXXXX)}  # raw results and the programs' logs
mkdir -p "$OUT"
"$BUILD/tests/fake_backend/vantrelo-fake-backend" > "$OUT/backend.out" 2> "$OUT/backend.log" &
BACKEND=$!
trap 'kill $BACKEND 2>/dev/null; wait $BACKEND 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$OUT/backend.out" ] && break; sleep 0.05; done
URL=$(head -1 "$OUT/backend.out")
python3 bench/product.py --build "$BUILD" --server-url "$URL" --rounds "${ROUNDS:-5}" \
  --mem-rounds "${MEM_ROUNDS:-3}" --out "$OUT" --only "${ONLY:-all}" \
  --paint-runs "${PAINT_RUNS:-3}" --questions "${QUESTIONS:-600}" \
  --listen-rounds "${LISTEN_ROUNDS:-2}" --growth-minutes "$GROWTH_MINUTES" ${OVERLAY:+"$OVERLAY"}
