#!/bin/sh
# Runs in the lab's PC guest (bench/lab/connect_road.cpp): first the system's pppd with the
# rp-pppoe plugin brings a PPPoE session with PPP up to the access concentrator, with the
# engine's restart timer (3 s); the time until IPCP is up goes to $MIV_LAB_OUT/pppd-phase1-ms.
# Then the engine's connect test runs as the program given.
#
#   phase-one.sh LOGIN PROGRAM ARGS...
login=$1
shift
start=$(date +%s%N)
pppd plugin rp-pppoe.so nic-vec0 user "$login" password "" noauth noipdefault nodefaultroute noipv6 \
    lcp-restart 3 ipcp-restart 3 chap-restart 3 maxfail 1 updetach >/dev/null 2>&1
status=$?
end=$(date +%s%N)
if [ $status = 0 ]; then
    echo $(((end - start) / 1000000)) >"$MIV_LAB_OUT/pppd-phase1-ms"
else
    echo "failed $status" >"$MIV_LAB_OUT/pppd-phase1-ms"
fi
# The session ends before the engine's begins.
for pid in $(pidof pppd); do kill "$pid"; done
while pidof pppd >/dev/null; do sleep 0.1; done
exec "$@"
