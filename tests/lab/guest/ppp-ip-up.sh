#!/bin/sh
# pppd runs this as /etc/ppp/ip-up when IPCP is up: tell the launcher on the console.
#   $1 interface  $2 tty  $3 speed  $4 local address  $5 remote address  $6 ipparam
# DNS1 and DNS2 are set when the peer gave DNS addresses (usepeerdns); PEERNAME after the peer
# authenticated to us.
echo "@@LAB ip-up iface=$1 local=$4 remote=$5 dns1=${DNS1:-} dns2=${DNS2:-}" \
    "peer=${PEERNAME:-}" >/dev/console
