#!/bin/sh
# Runs the PC's program and, when it has ended, waits (at most 5 s) until no process that it
# started runs any more: the packet driver's helper, the dial-up's pppd, the program itself
# (mivlab_left, beside the program, waits on their ends). What is still there then goes to
# $MIV_LAB_OUT/left.txt: "left" and name:pid pairs, how long it waited, what ran at the
# program's end, and the ppp links and the routes over them that are left in the program's
# network namespace (the dial-up's). The program's exit status is the script's.
#
#   after-end.sh PROGRAM ARGS...
"$@"
status=$?
left() {
    for stat in /proc/[0-9]*/stat; do
        { read -r line < "$stat"; } 2>/dev/null || continue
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
first=$(left)
start=$(date +%s%N)
now=$("$(dirname "$1")/mivlab_left" 5000 qevpktde pppd mivlab_pc_wizard)
end=$(date +%s%N)
links=$(ip -o link show 2>/dev/null | awk -F': ' '$2 ~ /^ppp/ {printf " %s", $2}')
routes=$(ip route show 2>/dev/null | grep -c ' dev ppp')
echo "left$now" > "$MIV_LAB_OUT/left.txt"
echo "waited_ms $(((end - start) / 1000000))" >> "$MIV_LAB_OUT/left.txt"
echo "at_end$first" >> "$MIV_LAB_OUT/left.txt"
echo "ppp_links$links" >> "$MIV_LAB_OUT/left.txt"
echo "ppp_routes $routes" >> "$MIV_LAB_OUT/left.txt"
exit $status
