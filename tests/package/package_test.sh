#!/usr/bin/env bash
# The Debian package: cpack builds it; its control fields, files and lintian's verdict are
# checked; apt accepts it on this machine; dpkg installs it into a throw-away root; and the
# program it installs starts from its desktop entry and opens its setup window.
# Usage: package_test.sh BUILD_DIR VERSION (inside the test session). Output, a picture of the
# started program included: BUILD_DIR/test-output/test_package/.
set -euo pipefail
build=$1 version=$2
out=$build/test-output/test_package
rm -rf "$out"
mkdir -p "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack failed"; }
rm -rf "$out/cpack/_CPack_Packages"  # the staging copy of the unstripped program
deb=$out/cpack/vantrelo_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"

echo "== a program-only build makes the package without building the tests"
# cpack first builds the default target of its build folder: in a folder configured without
# the tests and benchmarks (as scripts/run makes one), that is the program and its files.
src=$(cd "$(dirname "$0")/../.." && pwd)
program_only=$out/program-only
cmake -S "$src" -B "$program_only" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTRELO_TESTS=OFF -DVANTRELO_BENCH=OFF >"$out/program-only.log" 2>&1 ||
  { cat "$out/program-only.log"; fail "a program-only build cannot be configured"; }
[ -f "$program_only/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in a program-only build"
ninja -C "$program_only" -t query all >"$out/program-only-all.txt" ||
  fail "no default target in the program-only build"
grep -qx "    vantrelo" "$out/program-only-all.txt" ||
  fail "the program-only build does not build the program: $(cat "$out/program-only-all.txt")"
extra=$(ninja -C "$program_only" -t inputs all | grep -E "^(tests|bench|fuzz)/" || true)
[ -z "$extra" ] || fail "the program-only build builds more than the program: $extra"
# cpack and cmake --install build nothing: what scripts/build --program builds (the target
# vantrelo_program) must be all that the default target makes, icons and manual included.
missing=$(comm -23 <(ninja -C "$program_only" -t commands all | sort -u) \
  <(ninja -C "$program_only" -t commands vantrelo_program | sort -u))
[ -z "$missing" ] || fail "scripts/build --program leaves out what is installed: $missing"
grep -q -- "--target vantrelo_program" "$src/scripts/build" ||
  fail "scripts/build --program does not build the target vantrelo_program"
# Configured again (scripts/build configures at every call), one commit dates its documents
# alike: the manual page and the changelog of this later configure are those of the build's.
for doc in vantrelo.1 changelog; do
  cmp "$build/packaging/$doc" "$program_only/packaging/$doc" >/dev/null ||
    fail "two configures of one commit date $doc differently (a commit since the build? build again):
$(diff "$build/packaging/$doc" "$program_only/packaging/$doc")"
done
rm -rf "$program_only"

echo "== reproducible"
# A second package of the same build is the same bytes: its archive members are dated by the
# commit too, not by the time cpack runs.
cpack --config "$build/CPackConfig.cmake" -B "$out/cpack-again" >"$out/cpack-again.log" 2>&1 ||
  { cat "$out/cpack-again.log"; fail "the second cpack failed"; }
cmp "$deb" "$out/cpack-again/vantrelo_${version}_amd64.deb" ||
  fail "two packages of one commit differ"
rm -rf "$out/cpack-again"
grep -q '^\.TH VANTRELO 1 "[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]"' "$build/packaging/vantrelo.1" ||
  fail "the manual page is not dated: $(grep '^\.TH' "$build/packaging/vantrelo.1")"

echo "== desktop entry"
# Silent: not even a hint (two main categories would show it twice in a menu).
validate=$(desktop-file-validate "$src/packaging/vantrelo.desktop" 2>&1) ||
  fail "desktop-file-validate failed: $validate"
[ -z "$validate" ] || fail "desktop-file-validate said: $validate"

echo "== control fields"
dpkg-deb --info "$deb" | tee "$out/control.txt"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vantrelo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
depends=$(field Depends)
# From the libraries the program links, and the opener it starts.
for pkg in libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 libsecret-1-0 libpulse0 libcurl4 \
  libssl3 libxcb1 libc6 xdg-utils; do
  grep -qE "(^|, )$pkg( |,|$)" <<<"$depends" || fail "Depends lacks $pkg: $depends"
done

echo "== files"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$out/files.txt"
cat "$out/files.txt"
required=(/usr/bin/vantrelo /usr/share/applications/vantrelo.desktop
  /usr/share/icons/hicolor/scalable/apps/vantrelo.svg /usr/share/man/man1/vantrelo.1.gz
  /usr/share/doc/vantrelo/copyright /usr/share/doc/vantrelo/changelog.gz)
for size in 16 24 32 48 64 128 256 512; do
  required+=("/usr/share/icons/hicolor/${size}x${size}/apps/vantrelo.png")
done
for f in "${required[@]}"; do grep -qx "$f" "$out/files.txt" || fail "missing $f"; done
# Nothing beside the program, its desktop entry, icons, manual and documents.
stray=$(grep -vE '^/usr/(bin/vantrelo|share/(applications|icons/hicolor|man/man1|doc/vantrelo)/)' \
  "$out/files.txt" || true)
[ -z "$stray" ] || fail "files the package should not hold: $stray"

# Nothing recommended that the program never uses (its tray needs no indicator library).
[ "$(field Recommends)" = "gnome-keyring" ] || fail "Recommends: $(field Recommends)"

echo "== lintian"
# Clean at every level: no error, warning, information or pedantic tag (the hardening tags
# are information).
lintian --display-info --pedantic --fail-on error,warning,info,pedantic "$deb" \
  2>"$out/lintian-stderr.txt" | tee "$out/lintian.txt" || fail "lintian tagged the package"
[ ! -s "$out/lintian.txt" ] || fail "lintian said: $(cat "$out/lintian.txt")"

echo "== apt"
apt-get install --simulate --no-install-recommends "$deb" >"$out/apt.txt" 2>&1 ||
  { cat "$out/apt.txt"; fail "apt cannot install the package"; }
grep -q "^Inst vantrelo ($version " "$out/apt.txt" || { cat "$out/apt.txt"; fail "apt plan"; }

echo "== dpkg into a throw-away root"
root=$out/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root has no libraries of its own: their packages are checked by apt above.
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless -i "$deb" \
  >"$out/dpkg.txt" 2>&1 || { cat "$out/dpkg.txt"; fail "dpkg -i"; }
dpkg --root="$root" --status vantrelo | grep -qx "Status: install ok installed" ||
  fail "dpkg does not list the package as installed"
cmp "$root/usr/share/applications/vantrelo.desktop" \
  "$(dirname "$0")/../../packaging/vantrelo.desktop" || fail "desktop entry"

echo "== started from the desktop entry"
entry=$root/usr/share/applications/vantrelo.desktop
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "icon $icon not installed"
export PATH=$root/usr/bin:$PATH
export XDG_DATA_DIRS=$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
export XDG_CONFIG_HOME=$out/home/config XDG_DATA_HOME=$out/home/data
# A closed port on this machine: the test never reaches the real service.
export VANTRELO_SERVER_URL=http://127.0.0.1:9
# Whatever happens, no process of the installed program outlives the test.
installed_program_gone() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/usr/bin/vantrelo" ] && kill -KILL "${p#/proc/}"
  done
  return 0
}
trap installed_program_gone EXIT
launched=$SECONDS
gio launch "$entry" || fail "gio launch"
window() {
  { xdotool search --onlyvisible --classname '^vantrelo$' || true; } | head -1
}
# A busy machine may take long over any step: the steps share one deadline.
deadline=$((SECONDS + ${VANTRELO_TEST_DEADLINE:-180}))
in_time() { [ "$SECONDS" -lt "$deadline" ]; }
win=""
while in_time; do
  win=$(window)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "no setup window"
pid=$(xdotool getwindowpid "$win")
[ "$(readlink "/proc/$pid/exe")" = "$root/usr/bin/vantrelo" ] ||
  fail "the window belongs to $(readlink "/proc/$pid/exe"), not the installed program"
# It is the session's one instance.
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner app.vantrelo.desktop.SingleInstance | grep -q true ||
  fail "the started program does not hold the single-instance name"
# The setup page is painted: its window, empty while the page loads, comes to hold the many
# colours of text and controls. The last picture is kept for review.
painted="" colours=0
while in_time; do
  import -window "$win" "$out/started-from-desktop-entry.png" 2>/dev/null || true
  colours=$(identify -format '%k' "$out/started-from-desktop-entry.png" 2>/dev/null || echo 0)
  [ "$colours" -gt 100 ] && { painted=1; break; }
  sleep 0.5
done
[ -n "$painted" ] || fail "the setup page was not painted ($colours colours) $((SECONDS - launched)) s after the launch"
echo "painted $((SECONDS - launched)) s after the launch"
import -window root "$out/started-from-desktop-entry.png"
kill -TERM "$pid"
gone() { [ ! -e "/proc/$pid" ] || [ "$(ps -o stat= -p "$pid" | cut -c1)" = Z ]; }
while in_time && ! gone; do sleep 0.1; done
gone || fail "the program did not end on SIGTERM ($((SECONDS - launched)) s after the launch)"
echo "PASS"
