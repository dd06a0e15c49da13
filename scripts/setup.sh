#!/usr/bin/env bash
# Installs the build and test dependencies (Debian 12) and builds into ./build.
# Usage: scripts/setup.sh            (run as root, or with sudo available)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libssl-dev libcrypto++-dev nettle-dev libpugixml-dev zlib1g-dev libfmt-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  qt6-base-dev qt6-translations-l10n libgtest-dev libgmock-dev libxml2-utils fonts-dejavu-core
  openssl procps util-linux vncsnapshot xvfb openbox
  xrdp libsane1
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -q
  # The Firebird package asks for a SYSDBA password; preset one so nothing prompts.
  # Tests and the demo run their own server with their own security database.
  echo "firebird3.0-server shared/firebird/sysdba_password/first_install password masterkey" \
    | as_root debconf-set-selections
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
fi

cmake -S . -B build -G Ninja -DQUOR_WERROR=ON >/dev/null
cmake --build build --parallel "$(nproc)"
