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
# the lines to export); the reader's control socket is $BRISVEL_PCSCD_DIR/reader0.ctl (for
# `brisvel pcscd ...`). State lives in $BRISVEL_PCSCD_DIR (default
# ${TMPDIR:-/tmp}/brisvel-pcscd-UID): a folder of the caller's own with mode 0700, created
# when missing; one that is a symbolic link, belongs to another user, may be written by
# others or sits in a folder where others could replace it is refused. The handler is $BRISVEL_IFD
# (default build/default/bridge/libifd_brisvel.so); extra pcscd options (--debug) come from
# $BRISVEL_PCSCD_ARGS.
set -euo pipefail
# Whatever the caller's umask, nothing this script creates is open to other users.
umask 077
root=$(cd "$(dirname "$0")/.." && pwd)
uid=$(id -u)
dir=${BRISVEL_PCSCD_DIR:-${TMPDIR:-/tmp}/brisvel-pcscd-$uid}
[[ $dir = /* ]] || dir=$PWD/$dir
ifd=${BRISVEL_IFD:-$root/build/default/bridge/libifd_brisvel.so}
vicc_lib=/usr/lib/python3/site-packages/virtualsmartcard

usage() { sed -n '4,6p' "$0" | sed 's/^# *//' >&2; exit 2; }
refuse() { echo "pcscd-private: $*" >&2; exit 1; }

# Whether the state folder is the caller's and private, so that nothing in it can be planted
# or replaced by another user: a real folder (not a symbolic link) owned by the caller that
# neither group nor others may write in (it is then closed to them: mode 0700), whose parent is owned by root or the caller and, when others
# may write in it, sticky (as /tmp is: there nobody else can rename or remove our folder).
check_dir() {
  local parent owner mode type
  # The path goes into reader.conf's DEVICENAME and into a script: plain characters only.
  case $dir in *[!A-Za-z0-9._/+-]*) refuse "the state folder \"$dir\" holds characters other than A-Z a-z 0-9 . _ / + -" ;; esac
  parent=$(realpath -e -- "$(dirname -- "$dir")" 2>/dev/null) ||
    refuse "the folder that should hold $dir does not exist"
  read -r owner mode < <(stat -c '%u %a' -- "$parent")
  [ "$owner" = 0 ] || [ "$owner" = "$uid" ] ||
    refuse "$parent belongs to user $owner, who could replace $dir: choose another BRISVEL_PCSCD_DIR"
  if (( (8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0 )); then
    refuse "others may write in $parent (mode $mode, not sticky) and replace $dir: choose another BRISVEL_PCSCD_DIR"
  fi
  [ -e "$dir" ] || [ -L "$dir" ] || return 1
  read -r owner mode type < <(stat -c '%u %a %F' -- "$dir")
  [ "$type" = directory ] ||
    refuse "$dir exists and is a $type, not a folder of yours: remove it or choose another BRISVEL_PCSCD_DIR"
  [ "$owner" = "$uid" ] ||
    refuse "$dir belongs to user $owner, not to you: remove it or choose another BRISVEL_PCSCD_DIR"
  (( (8#$mode & 8#022) == 0 )) ||
    refuse "others may write in $dir (mode $mode) and may have planted files in it: remove it or choose another BRISVEL_PCSCD_DIR"
  # Readable by others but writable by the caller alone: nothing can have been planted; it is
  # closed now.
  (( (8#$mode & 8#077) == 0 )) || chmod 0700 -- "$dir"
}

# Makes the state folder, atomically: mkdir fails when anything, a link included, is there
# already, and whatever is there is then checked as above.
make_dir() {
  check_dir && return 0
  mkdir -m 0700 -- "$dir" 2>/dev/null || true
  check_dir || refuse "cannot create $dir"
}

# The process group of the namespace's supervisor, when one runs.
running_group() {
  check_dir || return 1
  [ -f "$dir/ns.pid" ] || return 1
  local pgid; pgid=$(cat "$dir/ns.pid")
  [[ $pgid =~ ^[0-9]+$ ]] || return 1
  kill -0 -- "-$pgid" 2>/dev/null || return 1
  echo "$pgid"
}

start() {
  local card=sim:iso vicc_port=""
  while [ $# -gt 0 ]; do
    case $1 in
      --card) card=$2; shift 2 ;;
      --vicc) [[ $2 =~ ^[0-9]+$ ]] || refuse "--vicc needs a TCP port"
              vicc_port=$2; card="vicc:$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  case $card in *[!A-Za-z0-9:._/+-]*) refuse "the card \"$card\" holds characters DEVICENAME cannot take" ;; esac
  make_dir
  if running_group >/dev/null; then echo "already running (stop it first)" >&2; exit 1; fi
  [ -f "$ifd" ] || { echo "no IFD handler at $ifd (build first)" >&2; exit 1; }
  # The folder is private: what an earlier run left in it is ours to remove.
  rm -rf -- "$dir/conf" "$dir/python"
  rm -f -- "$dir/stopping" "$dir/ns.pid" "$dir/pcscd.comm" "$dir/reader0.ctl" "$dir/namespace.sh"
  mkdir -- "$dir/conf" "$dir/python"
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
  printf 'export PCSCLITE_CSOCK_NAME=%q\nexport BRISVEL_PCSCD_DIR=%q\n' "$dir/pcscd.comm" "$dir"
}

status() {
  local pgid
  check_dir || true  # refuses a folder that is not safely the caller's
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
  check_dir || true  # never trusts a process group named in another user's folder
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
  if check_dir; then rm -f -- "$dir/ns.pid" "$dir/pcscd.comm" "$dir/reader0.ctl"; fi
  echo "stopped"
}

case ${1:-} in
  start) shift; start "$@" ;;
  status) status ;;
  stop) stop ;;
  *) usage ;;
esac
