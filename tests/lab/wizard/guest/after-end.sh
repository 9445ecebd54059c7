#!/bin/sh
# Runs the PC's program and, when it has ended, waits (at most 20 s) until no process that it
# started runs any more: the packet driver's helper, the dial-up's pppd, the program itself.
# What is still there then goes to $MIV_LAB_OUT/left.txt ("left" and name:pid pairs, then how
# long it waited and what ran at the program's end); the program's exit status is the script's.
#
#   after-end.sh PROGRAM ARGS...
"$@"
status=$?
left() {
    for stat in /proc/[0-9]*/stat; do
        read -r line < "$stat" 2>/dev/null || continue
        pid=${line%% *}
        rest=${line#*(}
        name=${rest%%)*}
        state=${rest#*) }
        state=${state%% *}
        [ "$state" = Z ] && continue
        case "$name" in
            qevpktde|pppd|mivlab_pc_wizar*) printf ' %s:%s' "$name" "$pid" ;;
        esac
    done
}
n=0
now=$(left)
first=$now
while [ -n "$now" ] && [ $n -lt 200 ]; do
    sleep 0.1
    n=$((n + 1))
    now=$(left)
done
echo "left$now" > "$MIV_LAB_OUT/left.txt"
echo "waited_ms $((n * 100))" >> "$MIV_LAB_OUT/left.txt"
echo "at_end$first" >> "$MIV_LAB_OUT/left.txt"
exit $status
