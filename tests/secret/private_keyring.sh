#!/usr/bin/env bash
# Runs a shell snippet inside a private session bus with its own unlocked gnome-keyring, so a
# test can seed and inspect keyring items without other tests (or the desktop) seeing them.
# Usage: private_keyring.sh 'SNIPPET'
set -euo pipefail
if [ -z "${_PRIVATE_KEYRING_INNER:-}" ]; then
  SCRATCH=$(mktemp -d /tmp/vantrelo-keyring.XXXXXX)
  export HOME=$SCRATCH/home XDG_RUNTIME_DIR=$SCRATCH/run
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  export _PRIVATE_KEYRING_INNER=1
  set +e
  timeout --kill-after=5 120 dbus-run-session -- bash "$0" "$@"
  rc=$?
  rm -rf "$SCRATCH"
  exit $rc
fi

# A single newline on stdin creates and unlocks the "login" collection (alias "default").
printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
KR_PID=$!
trap 'kill $KR_PID 2>/dev/null || true; wait $KR_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
set +e
bash -euo pipefail -c "$1"
exit $?
