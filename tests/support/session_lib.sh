# What the private desktop sessions share (tests/capture/wayland_session.sh under sway,
# tests/e2e/mutter_session.sh under mutter); sourced by them, not run. A session script calls
# session_enter first and session_run last; between them it starts its compositor and
# services, appending their PIDs to PIDS, and defines cleanup (trap cleanup EXIT).

# session_enter NAME VAR TEMPLATE "$@": in the outer pass ($VAR unset) makes the session's
# folder T (home, run, log) from mktemp TEMPLATE, runs this script again inside a private
# D-Bus session bus with the folder in $VAR, removes the folder when it ends and exits with its
# status. In the inner pass it returns with T, CMD= and PIDS=() set; NAME prefixes its messages.
session_enter() {
  SESSION_NAME=$1
  local var=$2 template=$3
  shift 3
  if [ -z "${!var:-}" ]; then                  # outer pass: temp dir + private session bus
    [ $# -ge 1 ] || { echo "usage: $0 <cmd> [args...]" >&2; exit 2; }
    T=$(mktemp -d "${TMPDIR:-/tmp}/$template") || exit 125; chmod 755 "$T"
    mkdir -p "$T/home" "$T/run" "$T/log"; chmod 700 "$T/run"
    # dbus-daemon and the services it activates log to dbus.log; fd 3 = our real stderr.
    exec 4<&0
    env "$var=$T" dbus-run-session -- bash "$0" "$@" <&4 4<&- 3>&2 2>>"$T/log/dbus.log" &
    local drs=$! rc
    # dbus-run-session does not forward signals: hand them to the inner shell by its PID.
    trap 'kill -TERM "$(cat "$T/inner.pid" 2>/dev/null)" 2>/dev/null' INT TERM HUP
    while :; do wait "$drs"; rc=$?; kill -0 "$drs" 2>/dev/null || break; done
    # A document portal the bus started holds a FUSE mount there.
    mountpoint -q "$T/run/doc" && fusermount3 -u -z "$T/run/doc"
    rm -rf "$T"
    exit $rc
  fi
  exec 2>&3 3>&-                               # inner pass (inside dbus-run-session)
  T=${!var}
  unset "$var"
  echo $$ > "$T/inner.pid"
  CMD=
  PIDS=()
}

# Every base directory moves with HOME: one left pointing at the caller's session would let
# this session's keyring daemon rewrite the caller's keyring files under its running daemon.
session_homes() {
  export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_CONFIG_HOME="$T/home/.config"
  export XDG_DATA_HOME="$T/home/.local/share" XDG_CACHE_HOME="$T/home/.cache" XDG_STATE_HOME="$T/home/.local/state"
}

bus_pid() {  # PID of the process owning a name on OUR private bus (empty if none)
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
alive() { [ -e /proc/$1 ] && ! grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }  # zombie = gone
stop_pids() {  # TERM all, wait up to 3 s in total, then KILL the rest
  local p n
  kill -TERM "$@" 2>/dev/null
  for _ in $(seq 30); do n=0; for p; do alive "$p" && n=1; done; [ $n = 0 ] && break; sleep 0.1; done
  for p; do alive "$p" && kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
# Every step of a session's start waits for what it needs against one bound, the tests' own
# generous deadline: on a busy machine a daemon can take seconds to answer, and a fixed count of
# tries failed there while the same start passed on a quiet one.
START_DEADLINE=$((SECONDS + ${VANTRELO_TEST_DEADLINE:-180}))
# wait_until PID WHAT CMD...: runs CMD until it succeeds; dies saying WHAT did not come when PID
# (the process that is to make it so) has exited, or when the bound has passed.
wait_until() {
  local pid=$1 what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    alive "$pid" || die "$what: its process exited"
    [ "$SECONDS" -lt "$START_DEADLINE" ] ||
      die "$what: not within ${VANTRELO_TEST_DEADLINE:-180} s"
    sleep 0.05
  done
}
start_pipewire() {  # PipeWire for the session, once its socket is there
  pipewire >"$T/log/pipewire.log" 2>&1 &
  PIDS+=($!)
  wait_until "${PIDS[-1]}" "pipewire's socket" test -S "$T/run/pipewire-0"
}
die() { echo "$SESSION_NAME: $*" >&2; tail -n 20 "$T"/log/* >&2; exit 125; }

# session_run "$@": runs the command in the background (so that traps act at once) and exits
# with its status; the EXIT trap then stops it, if still running, and the session.
session_run() {
  local rc
  exec 5<&0
  "$@" <&5 5<&- &
  CMD=$!
  trap 'exit 143' INT TERM HUP
  wait "$CMD"; rc=$?; CMD=
  [ $rc = 0 ] || { echo "$SESSION_NAME: command exited $rc; logs:" >&2; tail -n 20 "$T"/log/* >&2; }
  exit $rc
}
