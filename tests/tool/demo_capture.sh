#!/usr/bin/env bash
# Without --pcap the demo writes its capture to a fresh file of its own on every run, in the
# temporary folder, readable by its owner only, and names it.
# usage: demo_capture.sh BRISVEL
set -euo pipefail
brisvel=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
capture() { TMPDIR=$dir "$brisvel" demo | sed -n 's/^capture written to \([^;]*\);.*/\1/p'; }
a=$(capture)
b=$(capture)
fail() { echo "FAILED: $*"; exit 1; }
[ -n "$a" ] && [ -n "$b" ] || fail "the demo named no capture"
[ "$a" != "$b" ] || fail "two runs wrote the same file $a"
for f in "$a" "$b"; do
  case $f in "$dir"/brisvel-demo-*.pcap) ;; *) fail "not a fresh file in the temporary folder: $f" ;; esac
  [ -s "$f" ] || fail "$f is empty"
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is readable by others: $(stat -c %a "$f")"
done
echo "ok: $a, $b"
