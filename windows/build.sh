#!/usr/bin/env bash
# The Windows kernel build and all of its checks: builds brisvel.sys from src/ with mingw-w64 and
# runs every windows check (the driver's source rules, the image, and the checks' own failure
# cases). Installs nothing; exits non-zero when a tool is missing, the build fails or a check
# fails.
#
# Usage: bash windows/build.sh [build-dir]     (default: build/windows)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/windows}"

missing=()
for tool in cmake ninja python3 nm readelf x86_64-w64-mingw32-g++ x86_64-w64-mingw32-dlltool; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows/build.sh: not found: ${missing[*]} (Debian packages g++-mingw-w64-x86-64," \
       "mingw-w64-x86-64-dev, binutils-mingw-w64-x86-64, python3)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVEL_WINDOWS_IMAGE=ON
cmake --build "$build" --target brisvel_windows_image brisvel_driver_objects
ctest --test-dir "$build" -L windows --no-tests=error --output-on-failure
