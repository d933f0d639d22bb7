#!/bin/sh
# Runs a test program against an X server of its own. Xvfb picks a free
# display itself and writes its number to us once it listens, so runs side
# by side never race for one (as xvfb-run -a can).
set -u
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
# Ends at the number, or at nothing if Xvfb exits first.
display=$(head -n 1 "$dir/display")
if [ -z "$display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"
