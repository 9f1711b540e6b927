#!/usr/bin/env bash
# The headless sway session must start on a busy machine, where sway's IPC socket exists a
# while before sway answers on it. A stand-in sway (first on PATH) makes its sockets at once and
# answers only later, or never, or exits; the real swaymsg asks it.
# Usage: session_start_test.sh WAYLAND_SESSION_SCRIPT
set -uo pipefail
SCRIPT=$1
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
chmod 755 "$DIR"   # sway runs as another user when the test runs as root
cat >"$DIR/sway" <<'PY'
#!/usr/bin/env python3
# Binds the Wayland and IPC sockets (connections refused until listen), then after
# STANDIN_DELAY seconds answers IPC requests as sway does; STANDIN_MODE=exit ends at once and
# "silent" never listens.
import json, os, socket, struct, sys, time
run = os.environ["XDG_RUNTIME_DIR"]
mode = os.environ.get("STANDIN_MODE", "late")
way = socket.socket(socket.AF_UNIX); way.bind(os.path.join(run, "wayland-1"))
ipc = socket.socket(socket.AF_UNIX)
ipc.bind(os.path.join(run, "sway-ipc.%d.%d.sock" % (os.getuid(), os.getpid())))
if mode == "exit":
    sys.exit(1)
if mode == "silent":
    time.sleep(3600)
time.sleep(float(os.environ.get("STANDIN_DELAY", "2")))
ipc.listen(8)
while True:
    c, _ = ipc.accept()
    head = c.recv(14)
    if len(head) == 14 and head[:6] == b"i3-ipc":
        size, kind = struct.unpack("=II", head[6:])
        if size:
            c.recv(size)
        body = json.dumps({"human_readable": "1.7", "major": 1, "minor": 7, "patch": 0}).encode()
        c.sendall(b"i3-ipc" + struct.pack("=II", len(body), kind) + body)
    c.close()
PY
chmod 755 "$DIR/sway"

fails=0
# row: name, expected status, text expected in the output ("" for none), environment
row() {
  local name=$1 want=$2 text=$3 out rc
  shift 3
  out=$(env PATH="$DIR:$PATH" WL_PORTALS=0 "$@" bash "$SCRIPT" true 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || { [ -n "$text" ] && ! grep -qF "$text" <<<"$out"; }; then
    echo "FAIL $name: status $rc (want $want), output:"
    tail -n 8 <<<"$out"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
row "sway that answers its IPC 2 s after making its socket" 0 "" STANDIN_MODE=late STANDIN_DELAY=2
row "sway whose IPC never answers: said, within the bound" 125 "not within 8 s" \
  STANDIN_MODE=silent VANTRELO_TEST_DEADLINE=8
row "sway that exits after making its sockets: said" 125 "its process exited" STANDIN_MODE=exit
[ "$fails" = 0 ] && echo PASS
exit "$fails"
