#!/bin/sh
# Stands in for the crash reporter: records its command line (NUL-separated, $0 first)
# as "args.<pid>" in the folder CRASH_ARGS_DIR names, then ends.
out="${CRASH_ARGS_DIR:-/tmp}/args.$$"
printf '%s\0' "$0" "$@" > "$out.tmp" && mv "$out.tmp" "$out"
