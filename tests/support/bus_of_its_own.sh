#!/bin/bash
# Runs "$@" on a session bus of its own on which no service runs or can be started (the bus knows
# no services to activate): a run of the program without the desktop keyring, or a test whose
# stand-in services must not meet the real ones that other tests of the suite start on the
# shared bus (the desktop portal, say). With VANTRELO_BUS_SERVICES set to a folder of .service
# files, the bus can start those.
set -u
conf=$(mktemp /tmp/vantrelo-nokeyring-bus.XXXXXX)
trap 'rm -f "$conf"' EXIT
services=${VANTRELO_BUS_SERVICES:+<servicedir>$VANTRELO_BUS_SERVICES</servicedir>}
cat >"$conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  ${services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
dbus-run-session --config-file="$conf" -- "$@"
