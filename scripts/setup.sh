#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and be tested.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build g++ ccache pkg-config clang-14 libclang-rt-14-dev libfuzzer-14-dev
  g++-mingw-w64-x86-64 clang-format
  # the Windows agent: posix-thread mingw-w64 compilers, wine to run it, NSIS
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis python3
  # libraries
  libxml2-dev libxml2-utils libxmlsec1-dev libxmlsec1-openssl xmlsec1 libssl-dev openssl
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev tzdata libkainjow-mustache-dev
  libgtk-3-dev libayatana-appindicator3-dev libdbusmenu-glib-dev libglib2.0-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool tint2 imagemagick chromium dbus-daemon unzip
  cups cups-bsd cups-client
  dpkg-dev fakeroot file procps iproute2 strace curl python3-jsonschema libfaketime
  # the JavaScript client's tests (node --test) and the check of its types (tsc)
  nodejs node-typescript
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
