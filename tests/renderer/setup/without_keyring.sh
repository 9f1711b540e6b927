#!/bin/bash
# Runs "$@" on a session bus of its own where no Secret Service runs and none can be started
# (the bus knows no services to activate): a run of the program without the desktop keyring.
set -u
conf=$(mktemp /tmp/vantrelo-nokeyring-bus.XXXXXX)
trap 'rm -f "$conf"' EXIT
cat >"$conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
dbus-run-session --config-file="$conf" -- "$@"
