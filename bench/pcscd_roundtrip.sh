#!/usr/bin/env bash
# A short APDU's round trip through pcscd, from a PC/SC client (bench/pcscd_roundtrip.py), with
# the Brisvel reader and, side by side in the same run, with pcscd's virtual reader for vicc
# (vpcd): one table of the median, 90th and 99th percentile per reader, and the ratio of each
# Brisvel figure to vpcd's with its delayed-acknowledgement stall removed.
#
#   bench/pcscd_roundtrip.sh [--out DIR] [--iterations N] [--stalled-iterations N]
#
# Rows: the Brisvel reader with its simulated ISO card; the Brisvel reader with vicc's card as
# its remote card; vpcd with vicc run by bench/vicc_quickack.py, which acknowledges at once (the
# peer); vpcd with vicc as shipped (each exchange waits for a delayed acknowledgement, so it
# gets --stalled-iterations, default 100). --iterations (default 2000) is split over 5 rounds. The bridge runs its machine with the wire model off (it never
# switches it on), so the Brisvel rows hold no wire time. Every pcscd is private: its own
# network namespace (loopback only) and mount namespace, its socket under DIR. Needs pcscd,
# python3-pyscard, vsmartcard-vpicc and vsmartcard-vpcd (scripts/setup.sh installs them) and a
# default build; without them it prints why it is skipped and exits with 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=
iterations=2000
stalled=100
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --iterations) iterations=$2; shift 2 ;;
    --stalled-iterations) stalled=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "pcscd_roundtrip.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d)
mkdir -p "$out"

vpcd_lib=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
vicc_lib=/usr/lib/python3/site-packages/virtualsmartcard
ifd=${BRISVEL_IFD:-$root/build/default/bridge/libifd_brisvel.so}
port=35963
skip() { echo "pcscd round trip: skipped ($*)"; exit 0; }
command -v pcscd >/dev/null || [ -x /usr/sbin/pcscd ] || skip "pcscd is not installed"
command -v systemd-socket-activate >/dev/null || skip "systemd-socket-activate is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"
/usr/bin/python3 -c 'import smartcard' 2>/dev/null || skip "python3-pyscard is not installed"
[ -x /usr/bin/vicc ] || skip "vsmartcard-vpicc (vicc) is not installed"
[ -f "$vpcd_lib" ] || skip "vsmartcard-vpcd is not installed"
[ -f "$ifd" ] || skip "no IFD handler at $ifd (build the default preset first)"
unshare --net --mount true 2>/dev/null || skip "no permission to create network and mount namespaces"
export PATH=$PATH:/usr/sbin

# vpcd's private pcscd, the same way scripts/pcscd-private.sh runs the Brisvel one: vicc is
# started again whenever its connection ends, pcscd is started by socket activation.
vpcd_start() {  # DIR VICC-COMMAND...
  local dir=$1; shift
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/python"
  ln -s /usr/lib/python3/dist-packages/Cryptodome "$dir/python/Crypto"
  printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%s\nLIBPATH      %s\nCHANNELID    %s\n' \
    "$port" "$vpcd_lib" "$port" > "$dir/conf/reader.conf"
  cat > "$dir/namespace.sh" <<SCRIPT
set -u
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/pcscd
( while [ ! -e "$dir/stopping" ]; do
    PYTHONPATH="$dir/python:$vicc_lib" $* -t iso7816 -H 127.0.0.1 -P $port >> "$dir/vicc.log" 2>&1
    sleep 0.2
  done ) &
while [ ! -e "$dir/stopping" ]; do
  systemd-socket-activate -l "$dir/pcscd.comm" pcscd --foreground -c "$dir/conf"
  sleep 0.1
done
wait
SCRIPT
  setsid unshare --net --mount --fork bash "$dir/namespace.sh" > "$dir/pcscd.log" 2>&1 &
  echo $! > "$dir/ns.pid"
  for _ in $(seq 50); do [ -S "$dir/pcscd.comm" ] && return 0; sleep 0.1; done
  echo "pcscd's socket did not appear; see $dir/pcscd.log" >&2
  return 1
}

vpcd_stop() {  # DIR
  local dir=$1 pgid
  [ -f "$dir/ns.pid" ] || return 0
  pgid=$(cat "$dir/ns.pid")
  touch "$dir/stopping"
  kill -TERM -- "-$pgid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pgid" 2>/dev/null || true
  rm -f "$dir/ns.pid"
}

running=()
cleanup() {
  for dir in "${running[@]}"; do
    case $dir in
      brisvel:*) BRISVEL_PCSCD_DIR=${dir#brisvel:} scripts/pcscd-private.sh stop >/dev/null 2>&1 || true ;;
      *) vpcd_stop "$dir" ;;
    esac
  done
}
trap cleanup EXIT

measure() {  # LABEL ROUND ITERATIONS
  local reader="Kalvo Ralvio Keypad Reader"
  case $1 in vpcd_*) reader="Virtual PCD" ;; esac
  PCSCLITE_CSOCK_NAME=$out/pcscd-$1/pcscd.comm timeout 600 /usr/bin/python3 \
    bench/pcscd_roundtrip.py --reader "$reader" --label "$1" --iterations "$3" \
    --json "$out/rounds/$1.$2.json" >&2
}

brisvel_start() {  # LABEL START-ARGUMENTS...
  local dir=$out/pcscd-$1; shift
  running+=("brisvel:$dir")
  BRISVEL_PCSCD_DIR=$dir BRISVEL_IFD=$ifd scripts/pcscd-private.sh start "$@" >/dev/null
}

brisvel_stop() {  # LABEL
  local dir=$out/pcscd-$1
  BRISVEL_PCSCD_DIR=$dir scripts/pcscd-private.sh stop >/dev/null
  if grep -aq "verifier breach" "$dir/pcscd.log"; then
    echo "pcscd round trip: the verifier caught a breach (see $dir/pcscd.log)" >&2
    exit 3
  fi
}

# The three fast readers run at once, each in its own pcscd, and are measured in alternating
# rounds (the order turning each round), so that a change in the machine's load falls on all of
# them alike; the shipped peer, a thousand times slower, is measured alone afterwards.
rounds=5
per_round=$(( (iterations + rounds - 1) / rounds ))
rm -rf "$out/rounds"
mkdir -p "$out/rounds"
echo "pcscd round trip: $rounds rounds of $per_round x SELECT MF per reader ($stalled with the" \
  "stall; figures in $out)" >&2
brisvel_start brisvel_sim --card sim:iso
brisvel_start brisvel_vicc --vicc "$port"
running+=("$out/pcscd-vpcd_quickack")
vpcd_start "$out/pcscd-vpcd_quickack" /usr/bin/python3 "$root/bench/vicc_quickack.py"
order=(brisvel_sim brisvel_vicc vpcd_quickack)
for round in $(seq "$rounds"); do
  for k in 0 1 2; do
    measure "${order[$(( (k + round) % 3 ))]}" "$round" "$per_round"
  done
done
brisvel_stop brisvel_sim
brisvel_stop brisvel_vicc
vpcd_stop "$out/pcscd-vpcd_quickack"
running+=("$out/pcscd-vpcd_shipped")
vpcd_start "$out/pcscd-vpcd_shipped" /usr/bin/python3 /usr/bin/vicc
measure vpcd_shipped 1 "$stalled"
vpcd_stop "$out/pcscd-vpcd_shipped"

/usr/bin/python3 bench/pcscd_roundtrip.py --table "$out"
