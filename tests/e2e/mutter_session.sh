#!/bin/bash
# Headless GNOME compositor for the roads: a private D-Bus session bus, mutter alone (its
# headless backend with one virtual monitor; GNOME Shell needs the system bus and logind, which
# a test machine does not have), PipeWire and WirePlumber for its screen casts (the roads'
# pictures); runs "$@" with WAYLAND_DISPLAY and GDK_BACKEND=wayland, a throw-away HOME and
# XDG_RUNTIME_DIR, and stops everything by its PID afterwards (also on TERM/INT/HUP).
#   bash mutter_session.sh <cmd> [args...]   -> exit status of <cmd> (125 = setup failed)
# Env knobs: MUTTER_RES=1280x800  MUTTER_LOG_DIR=<dir> (copy the logs there)
# Debian 12 packages: mutter pipewire wireplumber gstreamer1.0-pipewire gstreamer1.0-tools
#   gstreamer1.0-plugins-base gstreamer1.0-plugins-good (+ dbus, libglib2.0-bin)
set -u
if [ -z "${_MS_T:-}" ]; then                  # outer pass: temp dir + private session bus
  [ $# -ge 1 ] || { echo "usage: $0 <cmd> [args...]" >&2; exit 2; }
  T=$(mktemp -d ${TMPDIR:-/tmp}/mutsess.XXXXXX) || exit 125; chmod 755 "$T"
  mkdir -p "$T/home" "$T/run" "$T/log"; chmod 700 "$T/run"
  exec 4<&0
  _MS_T=$T dbus-run-session -- bash "$0" "$@" <&4 4<&- 3>&2 2>>"$T/log/dbus.log" &
  DRS=$!
  # dbus-run-session does not forward signals: hand them to the inner shell by its PID.
  trap 'kill -TERM "$(cat "$T/inner.pid" 2>/dev/null)" 2>/dev/null' INT TERM HUP
  while :; do wait "$DRS"; rc=$?; kill -0 "$DRS" 2>/dev/null || break; done
  rm -rf "$T"
  exit $rc
fi
exec 2>&3 3>&-                                 # inner pass (inside dbus-run-session)
T=$_MS_T; unset _MS_T
echo $$ > "$T/inner.pid"
CMD=
PIDS=()
bus_pid() {  # PID of the process owning a name on OUR private bus (empty if none)
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
alive() { [ -e /proc/$1 ] && ! grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }
stop_pids() {  # TERM all, wait up to 3 s in total, then KILL the rest
  local p n
  kill -TERM "$@" 2>/dev/null
  for _ in $(seq 30); do n=0; for p; do alive "$p" && n=1; done; [ $n = 0 ] && break; sleep 0.1; done
  for p; do alive "$p" && kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
cleanup() {
  local n p bus=()
  [ -n "$CMD" ] && stop_pids "$CMD"
  for n in org.freedesktop.secrets org.a11y.Bus; do
    p=$(bus_pid "$n"); [ -n "$p" ] && [ "$p" != $$ ] && bus+=("$p")
  done
  [ ${#bus[@]} -gt 0 ] && stop_pids "${bus[@]}"
  # mutter first (its screen casts are PipeWire clients), then WirePlumber and PipeWire.
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pids "${PIDS[$i]}"; done
  if [ -n "${MUTTER_LOG_DIR:-}" ]; then mkdir -p "$MUTTER_LOG_DIR" && cp "$T"/log/* "$MUTTER_LOG_DIR"/; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
die() { echo "mutter_session: $*" >&2; tail -n 20 "$T"/log/* >&2; exit 125; }

export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_CONFIG_HOME="$T/home/.config"
export XDG_DATA_HOME="$T/home/.local/share" XDG_CACHE_HOME="$T/home/.cache" XDG_STATE_HOME="$T/home/.local/state"
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK WAYLAND_SOCKET DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN

pipewire >"$T/log/pipewire.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -S "$T/run/pipewire-0" ] && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || die "pipewire exited"; sleep 0.05; done
wireplumber >"$T/log/wireplumber.log" 2>&1 &
PIDS+=($!)
mutter --headless --wayland --no-x11 --virtual-monitor "${MUTTER_RES:-1280x800}" \
  --wayland-display=wayland-mutter >"$T/log/mutter.log" 2>&1 &
PIDS+=($!)
has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
for _ in $(seq 400); do
  [ -S "$T/run/wayland-mutter" ] && has_owner org.gnome.Mutter.RemoteDesktop && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || die "mutter exited"
  sleep 0.05
done
[ -S "$T/run/wayland-mutter" ] || die "mutter's socket did not appear"
export WAYLAND_DISPLAY=wayland-mutter
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME GDK_BACKEND

exec 5<&0
"$@" <&5 5<&- &
CMD=$!
trap 'exit 143' INT TERM HUP
wait "$CMD"; rc=$?; CMD=
[ $rc = 0 ] || { echo "mutter_session: command exited $rc; logs:" >&2; tail -n 20 "$T"/log/* >&2; }
exit $rc
