#!/bin/sh
# The PC's program as an ordinary user, set up as scripts/run-wizard sets up a user's PC: the
# program and the engine in a folder of root's, the packet driver's helper with CAP_NET_RAW as a
# file capability for the group dip, pppd's privileged options in /etc/ppp/peers/mivory, the
# routing server run by root for the user. The user (uid 1000) is in the group dip and holds no
# capability. Run by pc-engine.sh (as root, in the guest's namespace "engine", with the engine's
# settings):
#
#   pc-user.sh SOURCE_DIR PROGRAM ARGS...
#
# The program's files go to $MIV_LAB_OUT when it has ended; its exit status is the script's.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
U=1000
DIP=$(getent group dip | cut -d: -f3)
PC=/tmp/pc
BIN=$PC/bin
OUT=$MIV_LAB_OUT
src=$1
program=$2
shift 2
[ -n "$DIP" ] || { echo "pc-user: no group dip" >&2; exit 80; }

mkdir -p "$BIN" "$PC/out" || exit 81
for f in "$program" mivorydll.so qevpktde; do
    cp "$src/$f" "$BIN/$f" || exit 82
done
chmod 0755 "$PC" "$BIN" "$BIN/$program" "$BIN/mivorydll.so" "$PC/pipes" || exit 83
chgrp "$DIP" "$BIN/qevpktde" && chmod 0750 "$BIN/qevpktde" || exit 84
setcap cap_net_raw+ep "$BIN/qevpktde" || { echo "pc-user: no file capabilities on the guest's tmpfs" >&2; exit 85; }
# As Debian has it: the peers folder readable by the group dip.
chmod 0755 /etc/ppp && install -d -o root -g "$DIP" -m 2750 /etc/ppp/peers &&
    install -m 0644 "$(dirname "$0")/../../../../platform/ras/peers/mivory" /etc/ppp/peers/mivory || exit 86
for d in home run private registry registry/machine registry/user named services tmp out; do
    chown "$U:$U" "$PC/$d" || exit 87
done

# run-wizard makes the system user _oxarouting for the routing server; the guest shares the
# host's /etc and makes no user, so the server runs as a bare uid:gid of its own.
"$src/oxaroutingd" --user 64123:64123 --allow-user "$U" >"$OUT/oxaroutingd.log" 2>&1 &
routing=$!
n=0
while [ -z "$(find "$PC/pipes" -type s 2>/dev/null)" ] && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
done

MIV_LAB_OUT=$PC/out setpriv --reuid="$U" --regid="$U" --groups="$DIP" --inh-caps=-all \
    -- "$BIN/$program" "$@"
status=$?
cp "$PC/out/"* "$OUT/" 2>/dev/null
kill "$routing" 2>/dev/null
wait "$routing" 2>/dev/null
exit $status
