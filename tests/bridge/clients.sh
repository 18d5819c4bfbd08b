#!/usr/bin/env bash
# Real PC/SC clients against the private pcscd with the Brisvel reader: pcsc_scan, opensc-tool
# and a pyscard program, with the simulated card and with vicc's remote card; a verifier breach
# in pcscd's log fails the run, and after every stop nothing may be left running.
# Usage: tests/bridge/clients.sh   (after the default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/pcscd-private.sh
export BRISVEL_PCSCD_DIR=${BRISVEL_PCSCD_DIR:-/tmp/brisvel-clients-$$}
export PCSCLITE_CSOCK_NAME=$BRISVEL_PCSCD_DIR/pcscd.comm
export BRISVEL_CONTROL=$BRISVEL_PCSCD_DIR/reader0.ctl
vicc_port=35963
failed=0

fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
# The reader's control socket, through the command-line tool.
control() { "$root/build/default/tools/brisvel" pcscd --socket "$BRISVEL_CONTROL" "$@"; }
# Stops the private pcscd, checks that nothing of it is left, and that its log holds no breach.
stop_and_check() {
  "$script" stop > /dev/null || fail "the private pcscd did not stop cleanly"
  if "$script" status > /dev/null 2>&1; then fail "processes are left after the stop"; fi
  if grep -a "verifier breach" "$BRISVEL_PCSCD_DIR/pcscd.log"; then
    fail "the verifier caught a breach (pcscd's log above)"
  fi
}
trap '"$script" stop > /dev/null 2>&1 || true' EXIT

echo "== simulated card"
"$script" start --card sim:iso > /dev/null
timeout 20 pcsc_scan -n > "$BRISVEL_PCSCD_DIR/scan.out" 2>&1 &
scan=$!
sleep 2
[ "$(control remove)" = ok ] || fail "remove through the control socket"
sleep 1.5
[ "$(control insert)" = ok ] || fail "insert through the control socket"
sleep 1.5
kill "$scan" 2>/dev/null || true
wait "$scan" 2>/dev/null || true
grep -aq "Kalvo Ralvio Keypad Reader" "$BRISVEL_PCSCD_DIR/scan.out" && ok "pcsc_scan lists the reader" ||
  fail "pcsc_scan lists the reader"
grep -aq "Card removed" "$BRISVEL_PCSCD_DIR/scan.out" && ok "pcsc_scan sees the card leave" ||
  fail "pcsc_scan sees the card leave"
[ "$(grep -ac "Card inserted" "$BRISVEL_PCSCD_DIR/scan.out")" -ge 2 ] &&
  ok "pcsc_scan sees the card arrive" || fail "pcsc_scan sees the card arrive"

atr=$(timeout 20 opensc-tool -a 2>/dev/null || true)
[ "$atr" = "3b:86:80:01:53:49:4d:49:53:4f:05" ] && ok "opensc-tool prints the ATR" ||
  fail "opensc-tool prints the ATR: $atr"
apdus=$(timeout 20 opensc-tool -s "00 A4 00 0C 02 2F 00" -s "00 B0 00 00 10" 2>&1 || true)
[ "$(grep -c "SW1=0x90, SW2=0x00" <<< "$apdus")" = 2 ] && grep -q "top-level EF 2F0" <<< "$apdus" &&
  ok "opensc-tool sends APDUs" || fail "opensc-tool sends APDUs: $apdus"

timeout 120 /usr/bin/python3 "$root/tests/bridge/clients.py" sim || fail "pyscard with the simulated card"
[ "$(control keys 1 || true)" = "error no PIN entry is in progress" ] &&
  ok "the tool's keys are refused outside an entry" || fail "the tool's keys outside an entry"
stop_and_check

echo "== pcscd stopped and started again"
"$script" start --card sim:iso > /dev/null
atr=$(timeout 20 opensc-tool -a 2>/dev/null || true)
[ "$atr" = "3b:86:80:01:53:49:4d:49:53:4f:05" ] && ok "the reader works after a restart" ||
  fail "the reader works after a restart: $atr"
stop_and_check

echo "== card removed during a transmit"
"$script" start --card "file:$root/tests/bridge/slow-card.txt" > /dev/null
timeout 120 /usr/bin/python3 "$root/tests/bridge/clients.py" removal ||
  fail "pyscard with the card removed during a transmit"
stop_and_check

echo "== remote card (vicc)"
"$script" start --vicc "$vicc_port" > /dev/null
timeout 120 /usr/bin/python3 "$root/tests/bridge/clients.py" vicc || fail "pyscard with vicc"
stop_and_check

[ $failed = 0 ] && echo "bridge clients passed" || echo "bridge clients FAILED"
rm -rf "$BRISVEL_PCSCD_DIR"
exit $failed
