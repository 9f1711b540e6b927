#!/usr/bin/env bash
# What is built names no folder of the machine it was built on: neither the checkout nor the
# build folder reaches the program, its debug information or the build ID hashed over them, so
# two clones of one commit at different paths give the same package.
# Usage: program_paths_test.sh SOURCE_DIR BUILD_DIR PROGRAM...
set -euo pipefail
src=$(cd "$1" && pwd -P) build=$(cd "$2" && pwd -P)
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in "$@"; do
  [ -f "$program" ] || fail "no $program"
  # Read whole first: a reader stopping at its first match would end readelf by SIGPIPE, which
  # pipefail takes for a failure.
  sections=$(readelf -S -W "$program")
  # A compressed section would hide its strings from the search below.
  compressed=$(sed -n 's/^ *\[ *[0-9]*\] //p' <<<"$sections" | awk 'NF == 10 && $7 ~ /C/ {print $1}')
  [ -z "$compressed" ] || fail "$program has compressed sections: $compressed"
  grep -q '\.debug_info' <<<"$sections" || fail "$program has no debug information to check"
  for dir in "$src" "$build"; do
    found=$(strings -a "$program" | grep -F -- "$dir" | sort -u | sed -n 1,5p || true)
    [ -z "$found" ] || fail "$program names $dir:
$found"
  done
  echo "$program: no path of $src or $build"
done
echo PASS
