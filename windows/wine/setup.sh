#!/usr/bin/env bash
# Installs, as root on Debian 12, what the Wine stage (windows/wine/run.sh) needs beyond
# scripts/setup.sh: Wine's 64-bit loader and kernel, openssl and osslsigncode for the test
# signature. Wine is large, so the main job's set-up leaves it out. A package already installed
# is not touched. Fails when the Wine installed is not the version the stage expects.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=windows/wine/wine_version.sh
source "$here/wine_version.sh"
packages=(wine64 openssl osslsigncode python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
check_wine_version
