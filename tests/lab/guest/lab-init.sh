#!/bin/sh
# First process of a lab guest: a user-mode Linux kernel whose root is the host's root, mounted
# read-only through hostfs. Everything this script or its daemons write goes to tmpfs mounts of
# the guest, or to the lab folder that the launcher gave this guest (a tmpfs private to the
# guest's host process, passed as lab_dir on the kernel command line).
#
# The lab folder holds:
#   in/guest.conf    shell assignments: role, hostname, iface, modules_to_load, dnsmasq,
#                    extra_daemons, extra_script
#   in/ppp/          files copied into the guest's /etc/ppp (options, secrets)
#   in/*.args        argument lists, one argument per line, of the daemons the role starts
#   in/extra.sh      the test's own set-up, sourced before "ready"
#   out/             logs (out/<daemon>.log, pppd's out/pppd.log) and files the guest reports
#
# Roles: ac (dnsmasq when asked, pppoe-server, which runs pppd per session), pppoe-client (pppd
# with the rp-pppoe plugin), dialup (pppd on /dev/ttyS0), idle (only the extra script).
#
# Progress goes to the console (our standard output) as lines "@@LAB <event> [words...]":
#   ready                         the role's daemons are up
#   exit <daemon> <status>        a daemon ended
#   ip-up <key=value...>          a PPP link is up (from /etc/ppp/ip-up)
#   failed <why>                  set-up failed; the guest powers off
#   halted                        the guest is about to power off
# The launcher sends commands on the console, one a line:
#   stop <daemon>                 end a daemon with SIGTERM (its exit is reported)
#   start <daemon>                start a daemon of the test's that did not start at boot
#   halt                          end every daemon, report their exits, power off

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077

say() { echo "@@LAB $*"; }

power_off() {
    say halted
    sync
    # Power-off through sysrq is asynchronous: init must not exit before it happens, or the
    # kernel panics.
    echo o >/proc/sysrq-trigger
    while :; do sleep 60; done
}

fail() {
    say failed "$*"
    power_off
}

mount -t proc proc /proc || fail "mount /proc"
mount -t sysfs sysfs /sys || fail "mount /sys"
grep -q ' /dev devtmpfs ' /proc/mounts || mount -t devtmpfs devtmpfs /dev || fail "mount /dev"
mkdir -p /dev/pts
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts || fail "mount /dev/pts"
mount -t tmpfs -o mode=0755 tmpfs /run || fail "mount /run"
mkdir -p /run/lock /run/lab

[ -n "$lab_dir" ] || fail "no lab_dir on the kernel command line"
# A hostfs mount of its own (a bind would inherit the read-only root): the one host place the
# guest may write, a tmpfs that exists only for this guest's host processes.
mount -t hostfs -o "$lab_dir" hostfs /run/lab || fail "mount lab folder"
# The checkout may lie under /tmp or /var/tmp, which the tmpfs mounts below hide: the guest sees
# it again at its own path, through a hostfs mount of its own (the launcher's read-only mounts
# keep that from writing to it).
GUEST_DIR=$(dirname "$0")
CHECKOUT=$(cd "$GUEST_DIR/../../.." && pwd) || fail "find the checkout"
cp "$GUEST_DIR/ppp-ip-up.sh" /run/ppp-ip-up || fail "keep ip-up"
for d in /tmp /var/tmp /var/log /etc/ppp; do
    mount -t tmpfs -o mode=0755 tmpfs "$d" || fail "mount $d"
    case "$CHECKOUT/" in
    "$d"/*)
        { mkdir -p "$CHECKOUT" && mount -t hostfs -o "$CHECKOUT" hostfs "$CHECKOUT"; } ||
            fail "mount the checkout under $d"
        ;;
    esac
done
# No guest tool may see the host's name servers: the guest resolves only what a test sets up.
: >/run/resolv.conf
[ -L /etc/resolv.conf ] || mount --bind /run/resolv.conf /etc/resolv.conf
LAB=/run/lab
OUT=$LAB/out

[ -r "$LAB/in/guest.conf" ] || fail "no guest.conf"
# Sets role, hostname, iface, modules_to_load, kernel_ppp, dnsmasq and extra_script.
# shellcheck source=/dev/null
. "$LAB/in/guest.conf"
: "${role:=}" "${hostname:=}" "${iface:=}" "${modules_to_load:=}" "${dnsmasq:=}" "${extra_script:=}"
: "${extra_daemons:=}" "${kernel_ppp:=1}"

[ -n "$hostname" ] && hostname "$hostname"
ip link set lo up

# Modules by name, with their dependencies: modprobe wants <root>/lib/modules/<release>, so the
# kernel's module folder is bound there under a root of the guest's own.
if [ -n "$modules_to_load" ]; then
    mkdir -p /run/modules/lib/modules
    mount --bind /usr/lib/uml/modules /run/modules/lib/modules || fail "bind modules"
    # shellcheck disable=SC2086 # one word per module
    modprobe -d /run/modules -a $modules_to_load || fail "modprobe $modules_to_load"
fi
# A kernel without PPP has no device for it either.
[ "$kernel_ppp" = 0 ] || [ -e /dev/ppp ] || mknod /dev/ppp c 108 0

if [ -d "$LAB/in/ppp" ]; then
    cp -R "$LAB/in/ppp/." /etc/ppp/ || fail "copy /etc/ppp"
fi
{ cp /run/ppp-ip-up /etc/ppp/ip-up && chmod 0755 /etc/ppp/ip-up; } ||
    fail "install ip-up"

# No IPv6 chatter (router solicitations, DAD) on the test's wire or the PPP links.
for f in /proc/sys/net/ipv6/conf/default/disable_ipv6 /proc/sys/net/ipv6/conf/all/disable_ipv6; do
    [ -w "$f" ] && echo 1 >"$f"
done
if [ -n "$iface" ]; then
    [ -w "/proc/sys/net/ipv6/conf/$iface/disable_ipv6" ] &&
        echo 1 >"/proc/sys/net/ipv6/conf/$iface/disable_ipv6"
    ip link set "$iface" up || fail "link $iface up"
fi

# Whole seconds since the guest booted (no process started).
seconds() {
    read -r up rest </proc/uptime
    echo "${up%%.*}"
}

# start_daemon NAME: runs the program whose argument list is in in/NAME.args in the background,
# output to out/NAME.log; reports "exit NAME STATUS" when it ends.
start_daemon() {
    name=$1
    set --
    while IFS= read -r arg || [ -n "$arg" ]; do
        set -- "$@" "$arg"
    done <"$LAB/in/$name.args"
    (
        "$@" </dev/null >>"$OUT/$name.log" 2>&1 &
        echo $! >"/run/$name.pid"
        wait $!
        say exit "$name" $?
    ) </dev/null &
    watchers="$watchers $!"
    # Commands must find the pid as soon as the daemon is reported started.
    limit=$(($(seconds) + 10))
    while [ ! -s "/run/$name.pid" ]; do
        [ "$(seconds)" -gt $limit ] && fail "no pid of $name"
        sleep 0.01
    done
    daemons="$daemons $name"
}

stop_daemon() {
    [ -s "/run/$1.pid" ] && kill -TERM "$(cat "/run/$1.pid")" 2>/dev/null
}

# still_running NAME: fails the set-up, with the end of its log, when a daemon has ended.
still_running() {
    kill -0 "$(cat "/run/$1.pid")" 2>/dev/null ||
        fail "$1 ended: $(tail -n 3 "$OUT/$1.log" | tr '\n' ' ')"
}

# wait_packet_socket PROTO NAME: waits until a packet socket for an ethertype (hex) is bound, so
# that a server's discovery socket exists before the guest reports ready.
wait_packet_socket() {
    limit=$(($(seconds) + 20))
    until awk -v p="$1" 'NR > 1 && toupper($4) == p { found = 1 } END { exit !found }' \
        /proc/net/packet; do
        still_running "$2"
        [ "$(seconds)" -gt $limit ] && fail "no packet socket for $1"
        sleep 0.02
    done
}

# wait_udp_port PORT NAME: waits until a UDP socket is bound to the port (decimal).
wait_udp_port() {
    hex=$(printf '%04X' "$1")
    limit=$(($(seconds) + 20))
    until awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 }
                             END { exit !found }' /proc/net/udp; do
        still_running "$2"
        [ "$(seconds)" -gt $limit ] && fail "no UDP socket on port $1"
        sleep 0.02
    done
}

daemons=
watchers=
if [ -n "$dnsmasq" ]; then
    start_daemon dnsmasq
    wait_udp_port 53 dnsmasq
fi

case "$role" in
ac)
    start_daemon pppoe-server
    wait_packet_socket 8863 pppoe-server
    ;;
pppoe-client | dialup)
    start_daemon pppd
    ;;
idle) ;;
*)
    fail "unknown role '$role'"
    ;;
esac

# The test's own programs (GuestConfig::daemons), as "name:udp-port:at-boot" words; those not
# started at boot start on the command "start <name>".
for entry in $extra_daemons; do
    name=${entry%%:*}
    rest=${entry#*:}
    port=${rest%%:*}
    [ "${rest##*:}" = 1 ] || continue
    start_daemon "$name"
    [ "$port" != 0 ] && wait_udp_port "$port" "$name"
done

# The test's own set-up (GuestConfig::extraScript); it must end with status 0.
if [ -n "$extra_script" ]; then
    # shellcheck source=/dev/null
    . "$extra_script" || fail "extra script"
fi

say ready

halt_all() {
    for d in $daemons; do stop_daemon "$d"; done
    # Each daemon's watcher reports its exit before the power goes.
    # shellcheck disable=SC2086 # one word per watcher
    [ -n "$watchers" ] && wait $watchers
    power_off
}

while read -r command args; do
    case "$command" in
    stop) stop_daemon "$args" ;;
    start)
        case " $extra_daemons " in
        *" $args:"*) start_daemon "$args" ;;
        *) say unknown-daemon "$args" ;;
        esac
        ;;
    halt) halt_all ;;
    "") ;;
    *) say unknown-command "$command" ;;
    esac
done
halt_all
