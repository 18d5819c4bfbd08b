#!/usr/bin/env bash
# A private pcscd that serves only the Brisvel reader, without touching the machine's own.
#
#   scripts/pcscd-private.sh start [--card DEVICE] [--vicc PORT]
#   scripts/pcscd-private.sh status
#   scripts/pcscd-private.sh stop
#
# DEVICE is the reader's card as DEVICENAME takes it (sim:iso, sim:iso:PIN, sim:echo, sim:none,
# file:PATH); --vicc PORT gives the reader a remote card instead and runs vicc's ISO 7816 card
# against it. Everything runs in a network and mount namespace of its own: the loopback is
# the only network, /run is a tmpfs, pcscd is started by socket activation at the first
# client and leaves (--auto-exit) when the last one is gone, and comes back at the next.
# Clients reach it with PCSCLITE_CSOCK_NAME=$BRISVEL_PCSCD_DIR/pcscd.comm (the start prints
# the line to export); the reader's control socket is $BRISVEL_PCSCD_DIR/reader0.ctl (for
# `brisvel pcscd ...`). State lives in $BRISVEL_PCSCD_DIR (default /tmp/brisvel-pcscd);
# the handler is $BRISVEL_IFD (default build/default/bridge/libifd_brisvel.so); extra pcscd
# options (--debug) come from $BRISVEL_PCSCD_ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BRISVEL_PCSCD_DIR:-/tmp/brisvel-pcscd}
ifd=${BRISVEL_IFD:-$root/build/default/bridge/libifd_brisvel.so}
vicc_lib=/usr/lib/python3/site-packages/virtualsmartcard

usage() { sed -n '4,6p' "$0" | sed 's/^# *//' >&2; exit 2; }

# The process group of the namespace's supervisor, when one runs.
running_group() {
  [ -f "$dir/ns.pid" ] || return 1
  local pgid; pgid=$(cat "$dir/ns.pid")
  kill -0 -- "-$pgid" 2>/dev/null || return 1
  echo "$pgid"
}

start() {
  local card=sim:iso vicc_port=""
  while [ $# -gt 0 ]; do
    case $1 in
      --card) card=$2; shift 2 ;;
      --vicc) vicc_port=$2; card="vicc:$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  if running_group >/dev/null; then echo "already running (stop it first)" >&2; exit 1; fi
  [ -f "$ifd" ] || { echo "no IFD handler at $ifd (build first)" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/python"
  sed -e "s|@LIBPATH@|$ifd|" -e "s|@DEVICENAME@|$card@$dir/reader0.ctl|" \
    "$root/bridge/reader.conf.in" > "$dir/conf/reader.conf"
  # vicc's library imports Crypto, which Debian's pycryptodome names Cryptodome.
  ln -s /usr/lib/python3/dist-packages/Cryptodome "$dir/python/Crypto"
  cat > "$dir/namespace.sh" <<SCRIPT
set -u
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/pcscd
if [ -n "$vicc_port" ]; then
  # vicc connects once and leaves when the connection ends: start it again while pcscd is
  # not there yet or comes back.
  ( while [ ! -e "$dir/stopping" ]; do
      PYTHONPATH="$dir/python:$vicc_lib" /usr/bin/python3 /usr/bin/vicc -t iso7816 \
        -H 127.0.0.1 -P "$vicc_port" >> "$dir/vicc.log" 2>&1
      sleep 0.2
    done ) &
fi
while [ ! -e "$dir/stopping" ]; do
  systemd-socket-activate -l "$dir/pcscd.comm" pcscd --foreground --auto-exit -c "$dir/conf" ${BRISVEL_PCSCD_ARGS:-}
  sleep 0.1
done
wait
SCRIPT
  setsid unshare --net --mount --fork bash "$dir/namespace.sh" > "$dir/pcscd.log" 2>&1 &
  echo $! > "$dir/ns.pid"
  for _ in $(seq 50); do [ -S "$dir/pcscd.comm" ] && break; sleep 0.1; done
  [ -S "$dir/pcscd.comm" ] || { echo "pcscd's socket did not appear; see $dir/pcscd.log" >&2; stop; exit 1; }
  echo "export PCSCLITE_CSOCK_NAME=$dir/pcscd.comm"
}

status() {
  local pgid
  if pgid=$(running_group); then
    echo "running (process group $pgid), socket $dir/pcscd.comm"
    ps -o pid=,args= -g "$pgid" | sed 's/^/  /'
  else
    echo "not running"
    return 1
  fi
}

stop() {
  local pgid
  if pgid=$(running_group); then
    touch "$dir/stopping"
    kill -TERM -- "-$pgid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pgid" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 -- "-$pgid" 2>/dev/null; then
      echo "processes of group $pgid are left:" >&2
      ps -o pid=,args= -g "$pgid" >&2
      exit 1
    fi
  fi
  rm -f "$dir/ns.pid" "$dir/pcscd.comm" "$dir/reader0.ctl"
  echo "stopped"
}

case ${1:-} in
  start) shift; start "$@" ;;
  status) status ;;
  stop) stop ;;
  *) usage ;;
esac
