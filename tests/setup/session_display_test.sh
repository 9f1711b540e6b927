#!/usr/bin/env bash
# The test session's X server keeps running as it is when its last client leaves: by default an
# X server resets then, and a program that connects during the reset is refused ("cannot open
# the display"), which made tests fail at random in the parallel suite. A root window property
# outlives the only client that set it.
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no DISPLAY (run inside scripts/session)"; exit 1; }
value="kept-$$"
xprop -root -f _VANTRELO_SESSION_PROBE 8s -set _VANTRELO_SESSION_PROBE "$value"
got=$(xprop -root _VANTRELO_SESSION_PROBE 2>&1 || true)
xprop -root -remove _VANTRELO_SESSION_PROBE 2>/dev/null || true
grep -q "\"$value\"" <<<"$got" || { echo "FAIL: the X server reset between two clients: $got"; exit 1; }
echo PASS
