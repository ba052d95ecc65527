#!/usr/bin/env bash
# Runs scripts/link-static with printf as the "compiler" on a throw-away directory of
# libraries: each shared library named with an archive beside it comes out as the
# archive, whatever its version suffix; other arguments pass unchanged, in order; a
# shared library without an archive fails the link and runs nothing.
set -uo pipefail
link=$(cd "$(dirname "$0")" && pwd)/link-static
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/libz.so" "$work/libz.a" "$work/libicuuc.so.72" "$work/libicuuc.a" "$work/libonly.so"
failures=0

out=$("$link" printf '%s\n' -static a.o "$work/libz.so" -ldl "$work/libicuuc.so.72" -o run 2>&1)
want=$(printf '%s\n' -static a.o "$work/libz.a" -ldl "$work/libicuuc.a" -o run)
if [ "$out" != "$want" ]; then
  echo "FAIL: archives in place of shared libraries: got"$'\n'"$out"$'\n'"want"$'\n'"$want"
  failures=$((failures + 1))
fi

out=$("$link" touch "$work/ran" "$work/libonly.so" 2>&1)
status=$?
if [ $status -eq 0 ] || [ -e "$work/ran" ] || [[ $out != *"no static archive beside $work/libonly.so"* ]]; then
  echo "FAIL: a shared library without an archive must fail before running (status $status): $out"
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "link-static: all cases pass"
exit $((failures > 0))
