#!/usr/bin/env bash
# Real PC/SC clients that read files and check PINs, against the private pcscd with the Brisvel
# reader: OpenSC's opensc-explorer and pkcs15-tool (default configuration), gnupg's gpg and
# scdaemon (through libpcsclite, its own CCID driver off, variable-length PINs on the pad),
# scriptor, and a pyscard client that polls the feature list while the card moves. The cards
# are description files shipped here (cards/); PINs are typed on the pad through the control
# socket while the client waits. Each client is bounded by `timeout`; a verifier breach in
# pcscd's log fails the run, and after every stop nothing may be left running.
# Usage: tests/bridge/real_clients.sh   (after the default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/bridge
script=$root/scripts/pcscd-private.sh
export BRISVEL_PCSCD_DIR=${BRISVEL_PCSCD_DIR:-/tmp/brisvel-real-clients-$$}
export PCSCLITE_CSOCK_NAME=$BRISVEL_PCSCD_DIR/pcscd.comm
export BRISVEL_CONTROL=$BRISVEL_PCSCD_DIR/reader0.ctl
# gnupg's state: a private home made for each card, never the user's.
export GNUPGHOME=$BRISVEL_PCSCD_DIR/gnupg
libpcsclite=$(/sbin/ldconfig -p | awk '/libpcsclite\.so\.1 .*x86-64|libpcsclite\.so\.1 / {print $NF; exit}')
openpgp_aid=D2760001240102000000000000170000
failed=0

fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
check() {  # check WHAT COMMAND...: ok when the command succeeds
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
control() { "$root/build/default/tools/brisvel" pcscd --socket "$BRISVEL_CONTROL" "$@"; }
# Types KEYS on the pad as soon as an entry is in progress (at most 10 s from now).
type_on_pad() {
  local answer
  for _ in $(seq 200); do
    answer=$(control keys "$1" 2>&1 || true)
    [ "$answer" = ok ] && return 0
    sleep 0.05
  done
  echo "no PIN entry began for the keys $1: $answer"
  return 1
}
gnupg_stop() { [ -d "$GNUPGHOME" ] && gpgconf --kill all > /dev/null 2>&1 || true; }
start() {
  "$script" start --card "$1" > /dev/null
  # pcscd starts at the first client; the reader is served once it has loaded the handler.
  for _ in $(seq 50); do
    timeout 10 opensc-tool -l 2>/dev/null | grep -q "Kalvo Ralvio Keypad Reader" && return 0
    sleep 0.1
  done
  fail "the reader did not appear in pcscd"
}
stop_and_check() {
  gnupg_stop
  "$script" stop > /dev/null || fail "the private pcscd did not stop cleanly"
  if "$script" status > /dev/null 2>&1; then fail "processes are left after the stop"; fi
  if grep -a "verifier breach" "$BRISVEL_PCSCD_DIR/pcscd.log"; then
    fail "the verifier caught a breach (pcscd's log above)"
  fi
}
trap 'gnupg_stop; "$script" stop > /dev/null 2>&1 || true' EXIT

# The bytes a hex dump or a response holds, in order, checked against the EF of ef300.txt
# (byte i is (7 i + 3) mod 256): `ef_bytes FIRST COUNT < TEXT`.
ef_bytes() {
  /usr/bin/python3 -c '
import re, sys
first, count = int(sys.argv[1]), int(sys.argv[2])
data = [int(h, 16) for h in re.findall(r"(?<![0-9A-Fa-f])[0-9A-Fa-f]{2}(?![0-9A-Fa-f])", sys.stdin.read())]
want = [(7 * i + 3) & 0xFF for i in range(first, first + count)]
sys.exit(0 if data == want else f"{len(data)} bytes, not the EF bytes {first} to {first + count - 1}")
' "$@"
}

echo "== a card with an EF of 300 bytes: reads in blocks of 256 (Le = 00)"
start "file:$here/cards/ef300.txt"
out=$(printf 'cat 2F01\n' | timeout 60 opensc-explorer 2>&1 || true)
dump=$(grep -aE '^[0-9A-F]{8}: ' <<< "$out" | cut -c11-57 || true)
if ef_bytes 0 300 <<< "$dump"; then
  ok "opensc-explorer reads the 300-byte EF"
else
  fail "opensc-explorer reads the 300-byte EF: $out"
fi
out=$(timeout 60 scriptor "$here/read-le00.script" 2>&1 || true)
# The response to the Le = 00 read: from its "<" line to the status word's line.
block=$(awk '/^> 00 B0 00 00 00/ {on = 1; next} on && /: Normal processing/ {print; exit} on {print}' <<< "$out")
if grep -q '^90 00 : Normal processing' <<< "$(tail -1 <<< "$block")" &&
   ef_bytes 0 256 <<< "$(sed '$d; s/^< //' <<< "$block")"; then
  ok "scriptor: READ BINARY with Le = 00 answers 256 bytes and 90 00"
else
  fail "scriptor: READ BINARY with Le = 00: $out"
fi
stop_and_check

echo "== a card with an OpenPGP-like application: PINs on the pad"
start "file:$here/cards/openpgp.txt"
# OpenSC's PKCS#15 view of the application; auth-id 01 is the signature PIN (reference 81).
pkcs15() {
  local keys=$1 out
  type_on_pad "$keys" &
  out=$(timeout 60 pkcs15-tool --verify-pin --auth-id 01 < /dev/null 2>&1) && rc=0 || rc=$?
  wait $! || true
  echo "$out"
  echo "exit status $rc"
}
out=$(pkcs15 654321#)
grep -q "Operation failed: PIN code or key incorrect" <<< "$out" &&
  ok "pkcs15-tool: a wrong PIN on the pad is refused" ||
  fail "pkcs15-tool: a wrong PIN on the pad is refused: $out"
# A verified PIN: pkcs15-tool prints no failure and exits with 0.
out=$(pkcs15 123456#)
grep -q "^exit status 0$" <<< "$out" && ! grep -q "Operation failed" <<< "$out" &&
  ok "pkcs15-tool verifies the PIN through the pad" ||
  fail "pkcs15-tool verifies the PIN through the pad: $out"

mkdir -m 700 "$GNUPGHOME"
cat > "$GNUPGHOME/scdaemon.conf" <<CONF
pcsc-driver $libpcsclite
disable-ccid
enable-pinpad-varlen
CONF
out=$(timeout 60 gpg --card-status < /dev/null 2>&1 || true)
if grep -q "Application type .: OpenPGP" <<< "$out" &&
   grep -q "Serial number ....: 00000017" <<< "$out" &&
   grep -q "Name of cardholder: Test Card" <<< "$out"; then
  ok "gpg --card-status shows the OpenPGP application"
else
  fail "gpg --card-status shows the OpenPGP application: $out"
fi
checkpin() {
  local keys=$1 out
  type_on_pad "$keys" &
  out=$(timeout 60 gpg-connect-agent "SCD CHECKPIN $openpgp_aid" /bye < /dev/null 2>&1 || true)
  wait $! || true
  echo "$out"
}
out=$(checkpin 654321#)
grep -q "^ERR .*Bad PIN" <<< "$out" && ok "gpg: a wrong PIN on the pad is refused" ||
  fail "gpg: a wrong PIN on the pad is refused: $out"
out=$(checkpin 123456#)
[ "$(grep -v '^gpg-connect-agent' <<< "$out")" = OK ] && ok "gpg checks the PIN through the pad" ||
  fail "gpg checks the PIN through the pad: $out"
stop_and_check

echo "== the feature list while the card is removed and inserted"
start sim:iso
out=$(timeout 300 /usr/bin/python3 "$here/feature_poll.py" 100 2>&1) && ok "$out" ||
  fail "pyscard: the feature list while the card moves: $out"
stop_and_check

[ $failed = 0 ] && echo "real clients passed" || echo "real clients FAILED"
rm -rf "$BRISVEL_PCSCD_DIR"
exit $failed
