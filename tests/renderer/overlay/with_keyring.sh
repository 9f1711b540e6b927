#!/bin/bash
# Runs "$@" with an unlocked gnome-keyring on the current session bus (a Wayland session of
# wayland_session.sh has a bus of its own, without the test session's keyring), in the page
# tests' web-view settings.
set -u
printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
KEYRING=$!
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
"$@"
rc=$?
kill "$KEYRING" 2>/dev/null
wait "$KEYRING" 2>/dev/null
exit $rc
