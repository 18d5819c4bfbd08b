#!/usr/bin/env bash
# Installs, as root on Debian 12, the packages the build and the tests need; a package that is
# already installed is not touched, so a second run costs a few dpkg queries.
set -euo pipefail
packages=(git cmake ninja-build g++ python3 clang-format libgtest-dev libgmock-dev libpcap-dev tshark
          g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
          libcli11-dev libfmt-dev nlohmann-json3-dev libyaml-cpp-dev
          pcscd libpcsclite-dev pcsc-tools opensc python3-pyscard vsmartcard-vpicc vsmartcard-vpcd
          python3-virtualsmartcard python3-pycryptodome python3-jsonschema iproute2 systemd
          gpg gpg-agent gpgconf scdaemon util-linux passwd
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
