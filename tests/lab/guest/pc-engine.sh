#!/bin/sh
# The PC guest's program (tests/support/road_lab.h): a program of the engine's side (the connect
# runner, later the wizard) on the lab segment, as on a user's machine. It runs in a network
# namespace of the guest's own ("engine") that holds the guest's lab interface, so the raw-port
# guard stays armed; the dial-up's pppd that the engine starts runs there too, and its ppp
# interface with it. The engine's folders (registry, pipes, named objects, private folder) are
# on the guest's tmpfs.
#
#   pc-engine.sh [--nameserver ADDR]... [--pppd default|missing|refusing] NAME=value... PROGRAM ARGS...
#
# --nameserver lines go into the resolver configuration the engine reads (MIV_RESOLV_CONF);
# --pppd picks the dial-up client: the system's pppd, none at all, or one that asks the engine's
# PPP server to authenticate itself and so refuses it. The program's output is out/pc.log.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077

PC=/tmp/pc
mkdir -p "$PC/home" "$PC/run" "$PC/private" "$PC/registry/machine" "$PC/registry/user" "$PC/pipes" \
    "$PC/named" "$PC/services" "$PC/tmp" || exit 90
: >"$PC/resolv.conf"
pppd=/usr/sbin/pppd
while :; do
    case "$1" in
    --nameserver)
        echo "nameserver $2" >>"$PC/resolv.conf"
        shift 2
        ;;
    --pppd)
        case "$2" in
        default) ;;
        missing) pppd=$PC/no-such-pppd ;;
        refusing)
            pppd=$PC/pppd-refusing
            printf '#!/bin/sh\nexec /usr/sbin/pppd "$@" require-chap\n' >"$pppd" && chmod 0700 "$pppd" || exit 91
            ;;
        *) exit 92 ;;
        esac
        shift 2
        ;;
    *) break ;;
    esac
done

ip netns add engine || exit 93
ip link set vec0 netns engine || exit 94
ip netns exec engine ip link set lo up || exit 95
ip netns exec engine ip link set vec0 up || exit 96

exec ip netns exec engine env -i PATH="$PATH" HOME="$PC/home" TMPDIR="$PC/tmp" XDG_RUNTIME_DIR="$PC/run" \
    MIV_REGISTRY_MACHINE_DIR="$PC/registry/machine" MIV_REGISTRY_USER_DIR="$PC/registry/user" \
    MIV_PIPE_DIR="$PC/pipes" MIV_PRIVATE_DIR="$PC/private" OXA_NAMED_DIR="$PC/named" \
    OXA_SERVICES_DIR="$PC/services" MIV_RESOLV_CONF="$PC/resolv.conf" MIV_RAS_PPPD="$pppd" \
    MIV_NETNS_GUARD=1 MIV_LAB_OUT=/run/lab/out "$@"
