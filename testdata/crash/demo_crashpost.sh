#!/bin/sh
# Stands in for the crash reporter beside the demo executable: writes its command line
# (NUL-separated, $0 first) to the file CRASH_ARGS_FILE names.
[ -n "$CRASH_ARGS_FILE" ] || exit 0
printf '%s\0' "$0" "$@" > "$CRASH_ARGS_FILE.tmp" && mv "$CRASH_ARGS_FILE.tmp" "$CRASH_ARGS_FILE"
