#!/usr/bin/env bash
# Local attacks on the private pcscd and the reader's control paths, each made by an
# unprivileged user that this script creates for the run and removes at the end:
#   1. the state folder: planted before the start, as a link, or raced into existence while
#      the start runs, to replace reader.conf (the list of libraries root's pcscd loads);
#   2. the control socket, with pcscd started under umask 000: card removal by the other
#      user, also once an administrator opened the folder and the file; an idle connection
#      of the owner; a socket that never answers `brisvel pcscd`;
#   3. the remote card, with pcscd in the machine's own network namespace: the other user
#      connects first to act as the card and hear the PIN typed on the pad; and the private
#      namespace's port, out of that user's reach;
#   and no PIN digit typed on the pad in pcscd's --debug log or vicc's log.
# Every folder and port is this run's own, so that other private pcscds may run at once.
# Usage: tests/bridge/security.sh   (as root, after the default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/pcscd-private.sh
brisvel=$root/build/default/tools/brisvel
ifd=${BRISVEL_IFD:-$root/build/default/bridge/libifd_brisvel.so}
[ "$(id -u)" = 0 ] || { echo "security: needs root, to create a user and namespaces" >&2; exit 2; }
[ -x "$brisvel" ] && [ -f "$ifd" ] || { echo "security: build the default preset first" >&2; exit 2; }
export PATH=$PATH:/usr/sbin:/sbin

failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
check() {  # WHAT COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

work=$(mktemp -d /tmp/brisvel-security.XXXXXX)  # root's, mode 0700
attacker=brisvel-atk-$$
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$attacker"
atk_uid=$(id -u "$attacker")
atk_gid=$(id -g "$attacker")
# The attacker's own folder, with its own copies of the tools (whatever the checkout's modes).
loot=$(mktemp -d /tmp/brisvel-security-attacker.XXXXXX)
cp "$brisvel" "$root/tests/bridge/security.py" "$root/tests/bridge/control_client.py" "$loot/"
chown -R "$atk_uid:$atk_gid" "$loot"
as_attacker() {
  setpriv --reuid="$atk_uid" --regid="$atk_gid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$loot" "$@"
}
jobs_started=()  # process groups (setsid) and processes started by this script
# Runs a command in the background as the attacker; the process started is the command
# itself (exec), so that its id in $background ends it.
attacker_in_background() {
  ( exec setpriv --reuid="$atk_uid" --regid="$atk_gid" --clear-groups -- \
      env -i PATH=/usr/bin:/bin HOME="$loot" "$@" ) &
  background=$!
  jobs_started+=("$background")
}
private_dirs=()
cleanup() {
  set +e
  for d in "${private_dirs[@]}"; do BRISVEL_PCSCD_DIR=$d "$script" stop >/dev/null 2>&1; done
  for p in "${jobs_started[@]}"; do kill -KILL -- "$p" 2>/dev/null; done
  for p in "${jobs_started[@]}"; do wait "${p#-}" 2>/dev/null; done
  as_attacker rm -rf "$loot" /tmp/brisvel-sec-$$-* 2>/dev/null
  rm -rf "$work" "$loot" /tmp/brisvel-sec-$$-*
  userdel "$attacker" || echo "security: could not remove the user $attacker" >&2
}
trap cleanup EXIT

if as_attacker "$loot/brisvel" pcscd --help >/dev/null &&
   as_attacker /usr/bin/python3 -c 'import socket' >/dev/null; then
  ok "the attacker can run the tools (so a refusal below is a refusal)"
else
  fail "the attacker cannot run the tools: every check below would mean nothing"
  exit 1
fi

# A TCP port of the loopback that nothing listens on now.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # PATH: waits up to 10 s for a socket to appear
  for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.1; done
  return 1
}
mode_of() { stat -c '%a' -- "$1"; }

echo "== 1. the state folder"
planted=/tmp/brisvel-sec-$$-planted
private_dirs+=("$planted" "/tmp/brisvel-sec-$$-link")  # stopped at the end, should a start pass
as_attacker mkdir -m 0777 "$planted"
out=$(BRISVEL_PCSCD_DIR=$planted "$script" start 2>&1) && fail "start in a folder the attacker made" ||
  { grep -q "belongs to user $atk_uid, not to you" <<< "$out" &&
    ok "a folder the attacker made is refused: $out" || fail "refusal of the attacker's folder: $out"; }
check "nothing was written into the attacker's folder" test -z "$(ls -A "$planted")"

as_attacker mkdir -m 0700 "$loot/target"
as_attacker ln -s "$loot/target" "/tmp/brisvel-sec-$$-link"
out=$(BRISVEL_PCSCD_DIR=/tmp/brisvel-sec-$$-link "$script" start 2>&1) && fail "start through a link" ||
  { grep -q "is a symbolic link, not a folder of yours" <<< "$out" &&
    ok "a planted link is refused" || fail "refusal of a link: $out"; }
check "nothing was written where the link points" test -z "$(ls -A "$loot/target")"

# The race: the attacker creates the folder again and again while root starts.
raced=/tmp/brisvel-sec-$$-race
attacker_in_background bash -c \
  "end=\$((SECONDS+30)); while [ \$SECONDS -lt \$end ]; do mkdir -m 0777 $raced 2>/dev/null; done"
racer=$background
for round in 1 2 3 4 5; do
  if out=$(BRISVEL_PCSCD_DIR=$raced "$script" start 2>&1); then
    private_dirs+=("$raced")
    owner=$(stat -c '%u %a' "$raced")
    [ "$owner" = "0 700" ] && ok "round $round: the started folder is root's, mode 0700" ||
      fail "round $round: the started folder is $owner"
  else
    grep -q "belongs to user $atk_uid" <<< "$out" && ok "round $round: the raced folder is refused" ||
      fail "round $round: start failed otherwise: $out"
  fi
  # What the race was for: a reader.conf of the attacker's, for root's pcscd to load.
  if as_attacker bash -c "mv $raced/conf $raced/conf.old && mkdir $raced/conf &&
       echo 'LIBPATH $loot/evil.so' > $raced/conf/reader.conf" 2>/dev/null; then
    fail "round $round: the attacker replaced reader.conf"
  else
    ok "round $round: the attacker cannot replace reader.conf"
  fi
  BRISVEL_PCSCD_DIR=$raced "$script" stop >/dev/null 2>&1 || true
  as_attacker rm -rf "$raced" 2>/dev/null || rm -rf "$raced"
done
kill "$racer" 2>/dev/null || true
wait "$racer" 2>/dev/null || true
as_attacker rm -rf "$raced" 2>/dev/null || rm -rf "$raced"

echo "== 2. the control socket (pcscd started under umask 000)"
d2=/tmp/brisvel-sec-$$-umask000  # where the default folder would be
private_dirs+=("$d2")
(umask 000; BRISVEL_PCSCD_ARGS=--debug BRISVEL_PCSCD_DIR=$d2 "$script" start --card sim:iso) >/dev/null
export PCSCLITE_CSOCK_NAME=$d2/pcscd.comm BRISVEL_CONTROL=$d2/reader0.ctl
timeout 20 opensc-tool -a >/dev/null 2>&1 || true  # the first client starts pcscd and the reader
wait_for "$BRISVEL_CONTROL" || fail "the control socket did not appear"
check "the state folder is mode 0700" test "$(mode_of "$d2")" = 700
check "the control socket is mode 0600" test "$(mode_of "$BRISVEL_CONTROL")" = 600
out=$(as_attacker "$loot/brisvel" pcscd --socket "$BRISVEL_CONTROL" --timeout 3 remove 2>&1) &&
  fail "the attacker removed the card: $out" ||
  { grep -q "Permission denied" <<< "$out" && ok "the attacker cannot reach the socket" ||
      fail "the attacker's attempt: $out"; }
# An administrator opens the folder and the file: the peer check still refuses.
chmod 0711 "$d2"
chmod 0666 "$BRISVEL_CONTROL"
out=$(as_attacker "$loot/brisvel" pcscd --socket "$BRISVEL_CONTROL" --timeout 3 remove 2>&1) &&
  fail "the attacker removed the card through an open file: $out" ||
  { grep -q "error refused" <<< "$out" && ok "the attacker is refused by the peer check" ||
      fail "the attacker's attempt through an open file: $out"; }
out=$(as_attacker "$loot/brisvel" pcscd --socket "$BRISVEL_CONTROL" --timeout 3 keys 1 2>&1) || true
grep -q "error refused" <<< "$out" && ok "the attacker types no key" || fail "the attacker's keys: $out"
chmod 0600 "$BRISVEL_CONTROL"
chmod 0700 "$d2"
grep -q "refused a connection of user $atk_uid" "$d2/pcscd.log" &&
  ok "pcscd's log names the refused user" || fail "pcscd's log names the refused user"
grep -q "card=present" <<< "$("$brisvel" pcscd --socket "$BRISVEL_CONTROL" status)" &&
  ok "the card is still in" ||
  fail "the card is still in"

# The owner's own idle connection holds up nobody.
/usr/bin/python3 -c "import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); time.sleep(8)" \
  "$BRISVEL_CONTROL" &
idle=$!
jobs_started+=("$idle")
sleep 0.5
start_ns=$(date +%s%N)
out=$(timeout 5 "$brisvel" pcscd --socket "$BRISVEL_CONTROL" --timeout 3 status 2>&1) || true
took_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
[[ $out == "ok plugged"* ]] && [ "$took_ms" -lt 2000 ] &&
  ok "an idle connection holds up no other client (${took_ms} ms)" ||
  fail "a client behind an idle connection: '$out' after ${took_ms} ms"
kill "$idle" 2>/dev/null || true

# No PIN digit typed on the pad reaches pcscd's --debug log.
outcome=$(timeout 60 /usr/bin/python3 "$root/tests/bridge/security.py" verify 80517# || true)
check "a wrong PIN typed on the pad answers 63 C2" test "$outcome" = "63 C2"
outcome=$(timeout 60 /usr/bin/python3 "$root/tests/bridge/security.py" verify 1234# || true)
check "the right PIN typed on the pad answers 90 00" test "$outcome" = "90 00"
BRISVEL_PCSCD_DIR=$d2 "$script" stop >/dev/null
check "pcscd's --debug log is there" grep -q "Attempting startup of Kalvo" "$d2/pcscd.log"
if grep -aiE "80517|38 ?30 ?35 ?31 ?37|8 0 5 1 7" "$d2/pcscd.log"; then
  fail "the typed PIN is in pcscd's --debug log (above)"
else
  ok "pcscd's --debug log holds no digit of the typed PIN"
fi
unset PCSCLITE_CSOCK_NAME BRISVEL_CONTROL

# A socket that never answers: the tool gives up and says so.
/usr/bin/python3 -c "import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); time.sleep(20)" \
  "$work/silent.ctl" &
silent=$!
jobs_started+=("$silent")
wait_for "$work/silent.ctl" || true
start_ns=$(date +%s%N)
rc=0
out=$(timeout 10 "$brisvel" pcscd --socket "$work/silent.ctl" --timeout 1 status 2>&1) || rc=$?
took_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
[ "$rc" = 1 ] && grep -q "no answer from $work/silent.ctl within 1 s: giving up" <<< "$out" &&
  [ "$took_ms" -lt 3000 ] && ok "brisvel pcscd gives up after its limit (${took_ms} ms, exit 1)" ||
  fail "brisvel pcscd on a silent socket: exit $rc after ${took_ms} ms: $out"
kill "$silent" 2>/dev/null || true

echo "== 3. the remote card"
# pcscd in the machine's network namespace (a mount namespace only, for /run), as a system
# pcscd configured with a vicc:PORT reader would run.
d3=$work/shared-network
mkdir -m 0700 "$d3" "$d3/conf"
port=$(free_port)
printf 'FRIENDLYNAME "Kalvo Ralvio Keypad Reader"\nLIBPATH %s\nDEVICENAME vicc:%s@%s\n' \
  "$ifd" "$port" "$d3/reader0.ctl" > "$d3/conf/reader.conf"
setsid unshare --mount --fork bash -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/pcscd &&
  exec systemd-socket-activate -l "$1/pcscd.comm" pcscd --foreground --auto-exit -c "$1/conf" --debug' \
  _ "$d3" > "$d3/pcscd.log" 2>&1 &
jobs_started+=("-$!")
wait_for "$d3/pcscd.comm" || fail "the shared-network pcscd's socket did not appear"
attacker_in_background /usr/bin/python3 "$loot/security.py" fake-card "$port" "$loot/heard.txt"
card=$background
export PCSCLITE_CSOCK_NAME=$d3/pcscd.comm BRISVEL_CONTROL=$d3/reader0.ctl
outcome=$(timeout 60 /usr/bin/python3 "$root/tests/bridge/security.py" verify 80517# || true)
heard=$(cat "$loot/heard.txt" 2>/dev/null || true)
if grep -qi "3830353137" <<< "$heard"; then
  fail "the attacker acted as the card and heard the PIN: $(grep -i 3830353137 <<< "$heard")"
elif grep -qvE "^(connected|closed)$" <<< "$heard"; then
  fail "the attacker acted as the card: $(tr '\n' ' ' <<< "$heard")"
else
  ok "the attacker's process is not the card (the reader: $outcome)"
fi
grep -q "refused a connection of user $atk_uid" "$d3/pcscd.log" &&
  ok "pcscd's log names the refused user" || fail "pcscd's log names the refused user"
kill "$card" 2>/dev/null || true
wait "$card" 2>/dev/null || true
# The reader's own user (root) still is a card there.
/usr/bin/python3 "$root/tests/bridge/security.py" fake-card "$port" "$work/root-heard.txt" &
card=$!
jobs_started+=("$card")
outcome=$(timeout 60 /usr/bin/python3 "$root/tests/bridge/security.py" verify 80517# || true)
check "root's card takes the verification (90 00)" test "$outcome" = "90 00"
kill "$card" 2>/dev/null || true
wait "$card" 2>/dev/null || true
unset PCSCLITE_CSOCK_NAME BRISVEL_CONTROL

# The private pcscd's port exists only inside its namespace.
d4=$work/private-network
private_dirs+=("$d4")
port=$(free_port)
BRISVEL_PCSCD_ARGS=--debug BRISVEL_PCSCD_DIR=$d4 "$script" start --vicc "$port" >/dev/null
export PCSCLITE_CSOCK_NAME=$d4/pcscd.comm BRISVEL_CONTROL=$d4/reader0.ctl
: > "$loot/heard-private.txt"
chown "$atk_uid:$atk_gid" "$loot/heard-private.txt"
attacker_in_background /usr/bin/python3 "$loot/security.py" fake-card "$port" \
  "$loot/heard-private.txt"
card=$background
outcome=$(timeout 60 /usr/bin/python3 "$root/tests/bridge/security.py" verify 80517# || true)
check "vicc's card in the private namespace answers the wrong PIN (63 00)" test "$outcome" = "63 00"
check "the attacker outside cannot even connect to the private port" \
  test -z "$(cat "$loot/heard-private.txt")"
kill "$card" 2>/dev/null || true
wait "$card" 2>/dev/null || true
BRISVEL_PCSCD_DIR=$d4 "$script" stop >/dev/null
if grep -aiE "80517|38 ?30 ?35 ?31 ?37" "$d4/pcscd.log" "$d4/vicc.log"; then
  fail "the typed PIN is in pcscd's or vicc's log (above)"
else
  ok "neither pcscd's --debug log nor vicc's log holds the typed PIN"
fi
unset PCSCLITE_CSOCK_NAME BRISVEL_CONTROL

[ $failed = 0 ] && echo "security checks passed" || echo "security checks FAILED"
exit $failed
