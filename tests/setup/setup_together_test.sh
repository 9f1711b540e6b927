#!/usr/bin/env bash
# Two set-ups started together in one checkout (scripts/fake-backend and scripts/run from two
# terminals) both end well over a whole node_modules, and a tree an interrupted npm ci left
# behind is installed again by the next scripts/setup.
# Usage: setup_together_test.sh SOURCE_DIR BINARY_DIR
set -uo pipefail
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# A copy of what the set-up reads of the checkout.
mkdir -p "$work/src/context"
cp -r "$src/scripts" "$src/package.json" "$src/package-lock.json" "$work/"
cp -r "$src/src/context/vendor" "$work/src/context/"
# The npm packages come from a cache kept in the build folder: fetched once, read afterwards.
export npm_config_cache="$bin/test-npm-cache" npm_config_prefer_offline=true

# Whether node_modules holds every package of the lock this machine installs, at its version,
# and an esbuild that runs; judged here on its own, not by the set-up's own check.
complete() {
  python3 - "$work" <<'EOF' || return 1
import json, os, platform, subprocess, sys
root = sys.argv[1]
arch = {"x86_64": "x64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
lock = json.load(open(os.path.join(root, "package-lock.json")))
missing = []
for path, entry in lock["packages"].items():
    if not path:
        continue
    if entry.get("optional") and ("linux" not in entry.get("os", ["linux"])
                                  or arch not in entry.get("cpu", [arch])):
        continue
    manifest = os.path.join(root, path, "package.json")
    if not os.path.exists(manifest):
        missing.append(path)
    elif json.load(open(manifest)).get("version") != entry.get("version"):
        missing.append(path + " (version)")
if missing:
    sys.exit("not installed: " + ", ".join(missing))
esbuild = os.path.join(root, "node_modules", ".bin", "esbuild")
want = lock["packages"]["node_modules/esbuild"]["version"]
got = subprocess.run([esbuild, "--version"], capture_output=True, text=True).stdout.strip()
if got != want:
    sys.exit(f"esbuild --version says {got!r}, the lock {want!r}")
EOF
}

# Two at once, in a checkout without node_modules: the second starts once the first has begun
# to fill the tree, as from a second terminal.
"$work/scripts/setup" >"$work/one.log" 2>&1 &
one=$!
deadline=$((SECONDS + ${VANTRELO_TEST_DEADLINE:-180}))
until [ -n "$(ls -A "$work/node_modules" 2>/dev/null)" ] || ! kill -0 "$one" 2>/dev/null || [ $SECONDS -ge $deadline ]; do
  sleep 0.05
done
"$work/scripts/setup" >"$work/two.log" 2>&1 &
two=$!
wait "$one"
one_status=$?
wait "$two"
two_status=$?
[ "$one_status" -eq 0 ] || fail "the first set-up ended $one_status: $(cat "$work/one.log")"
[ "$two_status" -eq 0 ] || fail "the second set-up ended $two_status: $(cat "$work/two.log")"
complete || fail "two set-ups at once left an incomplete node_modules"

# What an interrupted npm ci leaves: packages gone, npm's own record of the tree still newer than
# the lock file.
rm -rf "$work/node_modules/@fontsource/inter" "$work/node_modules/esbuild" \
  "$work/node_modules/.bin/esbuild"
touch "$work/node_modules/.package-lock.json"
"$work/scripts/setup" >"$work/repair.log" 2>&1 || fail "the repairing set-up failed: $(cat "$work/repair.log")"
complete || fail "scripts/setup left the incomplete node_modules as it was: $(cat "$work/repair.log")"
grep -q "node_modules is incomplete: " "$work/repair.log" ||
  fail "the set-up did not say why it installed again: $(cat "$work/repair.log")"

# Complete, it leaves the tree alone.
stamp=$(stat -c %Y "$work/node_modules/.package-lock.json")
"$work/scripts/setup" >"$work/again.log" 2>&1 || fail "a set-up over a whole tree failed: $(cat "$work/again.log")"
[ "$(stat -c %Y "$work/node_modules/.package-lock.json")" = "$stamp" ] ||
  fail "a set-up over a whole tree installed it again"
echo PASS
