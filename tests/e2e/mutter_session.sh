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
. "$(dirname "${BASH_SOURCE[0]}")/../support/session_lib.sh"
session_enter mutter_session _MS_T mutsess.XXXXXX "$@"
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

session_homes
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK WAYLAND_SOCKET DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN

start_pipewire
wireplumber >"$T/log/wireplumber.log" 2>&1 &
PIDS+=($!)
mutter --headless --wayland --no-x11 --virtual-monitor "${MUTTER_RES:-1280x800}" \
  --wayland-display=wayland-mutter >"$T/log/mutter.log" 2>&1 &
PIDS+=($!)
mutter_up() { [ -S "$T/run/wayland-mutter" ] && has_owner org.gnome.Mutter.RemoteDesktop; }
wait_until "${PIDS[-1]}" "mutter's socket and its remote desktop service" mutter_up
export WAYLAND_DISPLAY=wayland-mutter
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME GDK_BACKEND

session_run "$@"
