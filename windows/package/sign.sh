#!/usr/bin/env bash
# Test-signs a kernel image: makes a throw-away test CA and a code-signing certificate issued
# by it (openssl), signs the image with an embedded Authenticode signature (osslsigncode,
# SHA-256), and verifies the signature against the test CA. Then proves that the verification
# means something: a copy with one byte of its code changed must fail it.
#
# Usage: bash windows/package/sign.sh <image.sys> <signed image.sys>
# The keys live in a private temporary folder that is removed on exit; the signed image and
# the test CA's certificate (<signed image>.ca.pem) are the only outputs.
set -euo pipefail
in="$1"
out="$2"
for tool in openssl osslsigncode python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "sign: $tool not found (windows/wine/setup.sh installs it)" >&2; exit 2; }
done
umask 077
keys="$(mktemp -d "${TMPDIR:-/tmp}/brisvel-sign.XXXXXX")"
trap 'rm -rf "$keys"' EXIT

openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Brisvel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$keys/ca.key" -out "$keys/ca.pem" 2>/dev/null
openssl req -newkey rsa:3072 -nodes -subj "/CN=Brisvel Test Signing" \
  -keyout "$keys/sign.key" -out "$keys/sign.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" > "$keys/ext.cnf"
openssl x509 -req -in "$keys/sign.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
  -CAcreateserial -days 2 -extfile "$keys/ext.cnf" -out "$keys/sign.pem" 2>/dev/null

rm -f "$out"
osslsigncode sign -certs "$keys/sign.pem" -key "$keys/sign.key" -h sha256 \
  -n "Ralvio Keypad Reader driver (test signed)" -in "$in" -out "$out" >/dev/null
cp "$keys/ca.pem" "$out.ca.pem"

if ! osslsigncode verify -CAfile "$keys/ca.pem" -in "$out" > "$keys/verify.log" 2>&1; then
  cat "$keys/verify.log" >&2
  echo "sign: the signature of $out does not verify" >&2
  exit 1
fi
echo "sign: $out signed and verified against the test CA"

# One byte of the first section's code, changed in a copy, must break the signature.
python3 - "$out" "$keys/tampered.sys" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional_size = struct.unpack_from("<H", data, pe + 20)[0]
first_section = pe + 24 + optional_size
raw_pointer = struct.unpack_from("<I", data, first_section + 20)[0]
data[raw_pointer + 16] ^= 0xFF
open(sys.argv[2], "wb").write(data)
PY
if osslsigncode verify -CAfile "$keys/ca.pem" -in "$keys/tampered.sys" >/dev/null 2>&1; then
  echo "sign: a tampered copy of $out still verifies" >&2
  exit 1
fi
echo "sign: a tampered copy is refused"
