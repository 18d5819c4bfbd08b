#!/usr/bin/env bash
# The Wine stage: the driver's Windows image, on a Windows kernel that the project did not
# write. Builds smclib.sys, the virtual USB bus, the installer and the client (windows/wine)
# with mingw-w64, checks and
# test-signs the driver package (windows/package), stages it in a fresh private Wine prefix,
# installs the virtual USB bus there, runs the client, which plugs the reader in and runs the
# requests, removes the bus and stops its service, and checks:
#
#   the client's checks (windows/wine/client: each request's status and data, with the reader's
#   firmware model behind the virtual USB bus of windows/wine/vbus), and the rules of
#   windows/wine/check_log.py: the driver image and smclib.sys load, DriverEntry prints the
#   load message, AddDevice returns 0 and registers the reader interface, the start enables it,
#   the unplug disables it and the device object is deleted, the driver unloads; no routine
#   Wine does not implement is reached, no Wine stub beyond the known ones, and no smart-card
#   library breach.
#
# Usage: bash windows/wine/run.sh [build-dir]     (default: build/wine)
# BRISVEL_WINE_TRACE=1 adds the bus's packet trace to the log.
# Needs windows/wine/setup.sh's packages. Exits 0 when every check passes, 1 when one fails,
# 2 when the stage cannot run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/wine}"
# shellcheck source=windows/wine/wine_version.sh
source "$here/wine_version.sh"
check_wine_version || exit 2
for tool in cmake ninja python3 x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump openssl osslsigncode; do
  command -v "$tool" >/dev/null 2>&1 || { echo "wine stage: $tool not found (windows/wine/setup.sh)" >&2; exit 2; }
done

hardware_id='USB\VID_2F5A&PID_0110'
image="$root/build/windows/windows-image/brisvel.sys"
if [ ! -f "$image" ]; then
  bash "$root/windows/build.sh" "$root/build/windows"
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/toolchain-mingw-w64-posix.cmake" >/dev/null
cmake --build "$build"

passed=0
failed=0
check() {  # check <description> <command...>
  local what="$1"
  shift
  if "$@"; then
    echo "PASS $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    failed=$((failed + 1))
  fi
}

# -- the smart-card library's image -------------------------------------------------------------
smclib="$build/smclib.sys"
dump="$(x86_64-w64-mingw32-objdump -p "$smclib")"
exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk '/\[/ && NR > 1 {print $NF}' | sort)"
expected_exports="$( (sed -n '/^EXPORTS/,$p' "$root/windows/smclib.def" | sed '1d;s/;.*//' | awk 'NF {print $1}'; echo DllInitialize; echo DllUnload) | sort)"
imported_modules="$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u)"
check "smclib.sys exports exactly the routines of windows/smclib.def" test "$exports" = "$expected_exports"
check "smclib.sys imports from ntoskrnl.exe only" test "$imported_modules" = "ntoskrnl.exe"

# -- the driver package ---------------------------------------------------------------------------
package="$build/package"
rm -rf "$package"
mkdir -p "$package"
cp "$root/windows/package/brisvel.inf" "$here/vbus/brisvelbus.inf" "$build/brisvelbus.sys" \
   "$build/brisvel-install.exe" "$build/brisvel-client.exe" "$package/"
check "brisvel.inf passes the INF checker" python3 "$root/windows/package/check_inf.py" "$package/brisvel.inf"
check "the bus's INF passes the INF checker for the system class" \
  python3 "$root/windows/package/check_inf.py" --class 'System={4D36E97D-E325-11CE-BFC1-08002BE10318}' \
  "$package/brisvelbus.inf"
check "brisvel.sys is test-signed and its signature verifies" \
  bash "$root/windows/package/sign.sh" "$image" "$package/brisvel.sys"

# -- Wine ---------------------------------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/brisvel-wine.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
cleanup() {
  # Only the server of this stage's own prefix is stopped; it ends its own processes.
  WINEPREFIX="$work/prefix" "$BRISVEL_WINE_SERVER" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wine() { timeout 180 "$BRISVEL_WINE_LOADER" "$@"; }

WINEDEBUG=-all wine wineboot -i >"$work/wineboot.log" 2>&1
WINEDEBUG=-all "$BRISVEL_WINE_SERVER" -w
drive="$WINEPREFIX/drive_c"
# smclib.sys stands in for the system's library; Windows ships it, so the package does not.
cp "$smclib" "$drive/windows/system32/drivers/smclib.sys"
mkdir -p "$drive/brisvel-package"
cp "$package"/brisvel.inf "$package"/brisvel.sys "$package"/brisvelbus.inf \
   "$package"/brisvelbus.sys "$package"/*.exe "$drive/brisvel-package/"

# One server for the whole run, so that the drivers stay loaded from their installation to the
# stop of the bus's service; every Wine process's messages go to one log.
log="$work/wine.log"
export WINEDEBUG="err+all,fixme+all,warn+debugstr,+plugplay,+ntoskrnl"
"$BRISVEL_WINE_SERVER" -p
cd "$drive/brisvel-package"
step() {  # step <description> <command...>: a Wine program whose exit status is the check
  local what="$1" status=0
  shift
  wine "$@" >>"$log" 2>&1 || status=$?
  check "$what" test "$status" = 0
}
# BRISVEL_WINE_TRACE=1: the bus prints every packet it carries to the log (its service's
# TracePackets value, read when the bus loads). Off by default: a PIN entry polls thousands of
# times.
if [ "${BRISVEL_WINE_TRACE:-0}" = 1 ]; then
  step "the bus's packet trace is switched on" reg add \
    'HKLM\System\CurrentControlSet\Services\brisvelbus\Parameters' /v TracePackets \
    /t REG_DWORD /d 1 /f
fi
# The reader's package is staged (its INF in the INF folder), as for a device not yet plugged
# in; the bus is installed on a root-enumerated device node.
step "the reader's package is staged" brisvel-install.exe stage 'C:\brisvel-package\brisvel.inf'
step "the virtual bus installs on a root-enumerated device" \
  brisvel-install.exe install 'C:\brisvel-package\brisvelbus.inf' 'Root\BrisvelVirtualBus'
client="$work/client.log"
status=0
wine brisvel-client.exe >"$client" 2>>"$log" || status=$?
cat "$client"
passed=$((passed + $(grep -c '^PASS' "$client" || true)))
failed=$((failed + $(grep -c '^FAIL' "$client" || true)))
[ "$status" = 0 ] || [ "$(grep -c '^FAIL' "$client" || true)" != 0 ] || {
  echo "FAIL the client ended with status $status"
  failed=$((failed + 1))
}
step "the bus's device node is removed" brisvel-install.exe remove 'Root\BrisvelVirtualBus'
step "the bus's service stops" net stop brisvelbus
"$BRISVEL_WINE_SERVER" -k 2>/dev/null || true
"$BRISVEL_WINE_SERVER" -w 2>/dev/null || true
cd "$root"
cp "$log" "$build/wine.log"

# What the driver did and met, from Wine's own log. The stubs of Wine 8's kernel that the image
# reaches and that answer without doing anything: RtlIsNtDdiVersionAvailable answers FALSE, and
# IoRegisterShutdownNotification registers nothing (Wine sends no shutdown).
status=0
python3 "$here/check_log.py" "$log" --known-stub RtlIsNtDdiVersionAvailable \
  --known-stub IoRegisterShutdownNotification >"$work/log-checks.txt" || status=$?
cat "$work/log-checks.txt"
passed=$((passed + $(grep -c '^PASS' "$work/log-checks.txt" || true)))
failed=$((failed + $(grep -c '^FAIL' "$work/log-checks.txt" || true)))
[ "$status" = 0 ] || [ "$failed" != 0 ] || failed=$((failed + 1))

echo "the Wine log is in $build/wine.log"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
