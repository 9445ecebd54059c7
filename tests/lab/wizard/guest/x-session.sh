#!/bin/sh
# Runs the PC's program on an X server of its own (Xvfb, display :5 of the guest), as on a
# desktop: DISPLAY names it, QT_QPA_PLATFORM is xcb, and MIV_LAB_XSERVER_PID is its process (for
# a program that ends the session under itself). The server ends with the script, unless it
# ended before; the program's exit status is the script's.
#
#   x-session.sh PROGRAM ARGS...
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
ready=$(mktemp -u /tmp/x-session.XXXXXX) || exit 70
mkfifo -m 0600 "$ready" || exit 71
Xvfb :5 -nolisten tcp -noreset -screen 0 800x600x24 -displayfd 3 3>"$ready" >"$MIV_LAB_OUT/xvfb.log" 2>&1 &
server=$!
# Xvfb writes its display number once it takes connections.
read -r display < "$ready"
rm -f "$ready"
[ -n "$display" ] || { echo "x-session: Xvfb did not start" >&2; exit 72; }
DISPLAY=:$display QT_QPA_PLATFORM=xcb MIV_LAB_XSERVER_PID=$server "$@"
status=$?
# Outright: Xvfb may note a SIGTERM only when its next wait ends, minutes later.
kill -KILL "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
