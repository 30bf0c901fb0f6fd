#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, starts the installed agent
# the way the systemd unit does (the launcher, here under a temporary HOME
# and XDG_DATA_HOME), checks "GET /identity" on 127.0.0.1:4321, has the
# installed agent refuse an older signed release and download a newer one
# (releases made by scripts/sign_release.sh) from a loopback server and the
# launcher install it at the next start, stops the agent and removes the
# package, checking that nothing of it is left.
#
#   packaging/test_package.sh [BUILD_DIR]      (default: build-package)
#
# The build tree gets its own configuration (no tests, no benchmarks), unless
# KORVANA_PACKAGE_REUSE_BUILD=1: then BUILD_DIR is an already configured tree
# (scripts/test.sh gives the ordinary build) whose Korvana and updater are
# packaged as that tree builds them.
#
# Needs root (dpkg -i), and port 4321 free. Extra CMake arguments may be given
# in KORVANA_PACKAGE_CMAKE_ARGS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-package}
PORT=4321
WORK=$(mktemp -d /tmp/korvana-package-test.XXXXXX)
INSTALLED=0
AGENT=
RELEASE_SERVER=
RESTORE_ANCHOR=0
OLD_ANCHOR=

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }
step() { echo "test_package: $*"; }

cleanup() {
  local rc=$?
  if [ -n "$AGENT" ] && kill -0 "$AGENT" 2>/dev/null; then kill "$AGENT" 2>/dev/null || true; fi
  if [ -n "$RELEASE_SERVER" ]; then kill "$RELEASE_SERVER" 2>/dev/null || true; fi
  if [ "$INSTALLED" = 1 ]; then dpkg -P korvana >/dev/null 2>&1 || true; fi
  if [ "$RESTORE_ANCHOR" = 1 ]; then
    cmake -S "$ROOT" -B "$BUILD" -DKORVANA_TRUST_ANCHOR="$OLD_ANCHOR" >/dev/null || rc=1
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "must run as root (dpkg -i)"
if dpkg -s korvana >/dev/null 2>&1; then fail "a korvana package is already installed here"; fi
if (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null; then fail "port $PORT is in use"; fi

step "release key and trust anchor"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/release-key.pem" 2>/dev/null
openssl pkey -in "$WORK/release-key.pem" -pubout -out "$WORK/trust_anchor.pem"

step "build in $BUILD"
if [ "${KORVANA_PACKAGE_REUSE_BUILD:-0}" = 1 ]; then
  # An existing build tree (scripts/test.sh: the ordinary build) keeps its
  # configuration; only the trust anchor is set, for this package, and put
  # back afterwards (it names a file of this run).
  [ -f "$BUILD/CMakeCache.txt" ] || fail "KORVANA_PACKAGE_REUSE_BUILD: $BUILD is not a configured build"
  OLD_ANCHOR=$(sed -n 's/^KORVANA_TRUST_ANCHOR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  RESTORE_ANCHOR=1
  cmake -S "$ROOT" -B "$BUILD" -DKORVANA_TRUST_ANCHOR="$WORK/trust_anchor.pem" >/dev/null
else
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_TESTS=OFF \
    -DKORVANA_BENCHMARKS=OFF -DKORVANA_TRUST_ANCHOR="$WORK/trust_anchor.pem" \
    ${KORVANA_PACKAGE_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target Korvana updater >/dev/null
rm -f "$BUILD"/korvana_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/korvana_*.deb)
VERSION=$(dpkg-deb -f "$DEB" Version)
step "package $DEB"

# Dependencies come from the linked shared libraries.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libcurl4 libssl3 libstdc++6; do
  grep -q "$lib" <<<"$DEPENDS" || fail "Depends lacks $lib: $DEPENDS"
done
CONTENTS=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for f in ./opt/korvana/Korvana.exe ./opt/korvana/updater ./opt/korvana/version.txt \
         ./opt/korvana/korvana-launcher ./opt/korvana/templates/index.html \
         ./opt/korvana/data/webservices.tsv ./opt/korvana/data/schemas/PL_010_V1.30/nfe_v4.00.xsd \
         ./opt/korvana/data/ibscbs_aliquotas.tsv \
         ./opt/korvana/certs/README \
         ./opt/korvana/update/trust_anchor.pem ./etc/xdg/autostart/korvana.desktop \
         ./usr/lib/systemd/user/korvana.service; do
  grep -qx "$f" <<<"$CONTENTS" || fail "package lacks $f"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ROOT/packaging/korvana.desktop"
fi

step "dpkg -i"
dpkg -i "$DEB" >/dev/null
INSTALLED=1
[ "$(cat /opt/korvana/version.txt)" = "$VERSION" ] || fail "installed version.txt"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/user/korvana.service 2>&1 | grep -v "^$" >&2 || true
fi

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data"
mkdir -p "$HOME"
STATION="$XDG_DATA_HOME/korvana"
PIDFILE="$WORK/run/korvana.pid"

start_agent() {
  /opt/korvana/korvana-launcher --pidfile "$PIDFILE" >>"$WORK/agent.log" 2>&1 ||
    { cat "$WORK/agent.log" >&2; fail "launcher"; }
  AGENT=$(cat "$PIDFILE")
  kill -0 "$AGENT" || fail "agent $AGENT not running"
  [ "$(readlink /proc/"$AGENT"/exe)" = "$STATION/Korvana.exe" ] || fail "agent not run from the station"
  [ "$(readlink /proc/"$AGENT"/cwd)" = "$STATION" ] || fail "agent's working directory"
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/identity" && return 0
    sleep 0.1
  done
  cat "$WORK/agent.log" >&2
  fail "agent does not answer on $PORT"
}

stop_agent() {
  kill "$AGENT"
  for _ in $(seq 100); do
    kill -0 "$AGENT" 2>/dev/null || { AGENT=; return 0; }
    sleep 0.1
  done
  fail "agent did not stop"
}

identity() {
  curl -s -f "http://127.0.0.1:$PORT/identity"
}

json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

step "first start through the launcher"
start_agent
ID=$(identity) || fail "GET /identity"
[ "$(json_field security_source <<<"$ID")" = FILE ] || fail "identity: $ID"
[ "$(json_field platform <<<"$ID")" = Linux ] || fail "identity: $ID"
[ "$(json_field agent_version <<<"$ID")" = "$VERSION" ] || fail "identity version: $ID"
KEY=$(json_field public_key <<<"$ID")
for f in Korvana.exe updater version.txt templates/index.html docs/openapi.json data/webservices.tsv \
         data/schemas/PL_010_V1.30/nfe_v4.00.xsd certs/README update/trust_anchor.pem station_identity.key; do
  [ -e "$STATION/$f" ] || fail "station lacks $f"
done

step "a second launcher does not start a second agent"
FIRST=$AGENT
start_agent
[ "$AGENT" = "$FIRST" ] || fail "second agent $AGENT"

step "the installed agent refuses an older signed release, downloads a newer one; the next start installs it"
# Releases made by the publisher's tool with the key whose public half the
# package installed as its trust anchor: the same executable as 0.9.0 (older
# than the installed version) and as 1.0.1. The older one is also labelled
# 9.9.9 the way agents before the signed manifest read a version.
PLATFORM=linux-$(dpkg --print-architecture)
for v in 0.9.0 1.0.1; do
  "$ROOT/scripts/sign_release.sh" --key "$WORK/release-key.pem" --version "$v" \
    --platform "$PLATFORM" --anchor /opt/korvana/update/trust_anchor.pem \
    --out "$WORK/releases/release-$v" /opt/korvana/Korvana.exe >/dev/null
done
printf '9.9.9\n' >"$WORK/releases/release-0.9.0/version.txt"
RPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$RPORT" --bind 127.0.0.1 --directory "$WORK/releases" \
  >"$WORK/release.log" 2>&1 &
RELEASE_SERVER=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$RPORT/release-1.0.1/manifest.txt" && break
  sleep 0.1
done
configure_update() {
  local answer
  answer=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"update_url\": \"http://127.0.0.1:$RPORT/$1/\"}" "http://127.0.0.1:$PORT/configurar-update")
  [ "$(json_field status <<<"$answer")" = ok ] || fail "configurar-update: $answer"
}
# The checker runs at once for the first location; a later one waits four
# hours, so each release is offered to a freshly started agent.
configure_update release-0.9.0
for _ in $(seq 300); do
  grep -q "Atualização 0.9.0 recusada" "$WORK/agent.log" && break
  sleep 0.1
done
grep -q "Atualização 0.9.0 recusada: mais antiga que a versão instalada $VERSION" "$WORK/agent.log" ||
  { cat "$WORK/agent.log" >&2; fail "the older release was not refused"; }
[ ! -e "$STATION/update_version.txt" ] || fail "the older release became the pending update"
stop_agent
start_agent
configure_update release-1.0.1
for _ in $(seq 300); do
  [ -f "$STATION/update_version.txt" ] && break
  sleep 0.1
done
kill "$RELEASE_SERVER" 2>/dev/null || true
[ "$(cat "$STATION/update_version.txt" 2>/dev/null)" = 1.0.1 ] ||
  { cat "$WORK/agent.log" >&2; fail "no verified download"; }
cmp -s "$STATION/update_Korvana.exe" "$WORK/releases/release-1.0.1/Korvana.exe" || fail "downloaded bytes"
stop_agent
start_agent
[ "$(cat "$STATION/version.txt")" = 1.0.1 ] || fail "update not installed"
[ ! -e "$STATION/update_Korvana.exe" ] || fail "update_Korvana.exe left"
ID=$(identity) || fail "GET /identity after the update"
[ "$(json_field agent_version <<<"$ID")" = 1.0.1 ] || fail "identity after update: $ID"
[ "$(json_field public_key <<<"$ID")" = "$KEY" ] || fail "station key changed"
stop_agent

step "dpkg -r and -P"
dpkg -L korvana >"$WORK/files"
# (dpkg warns that it keeps /opt, which other packages use too.)
dpkg -r korvana >"$WORK/dpkg-r.log" 2>&1 || { cat "$WORK/dpkg-r.log" >&2; fail "dpkg -r"; }
[ ! -e /opt/korvana/Korvana.exe ] || fail "dpkg -r left the agent"
# Nothing of the package is a conffile, so -r already forgets it; -P is for
# whatever state may be left.
if dpkg-query -W korvana >/dev/null 2>&1; then dpkg -P korvana >/dev/null; fi
INSTALLED=0
while read -r f; do
  case "$f" in /|/etc|/etc/xdg|/etc/xdg/autostart|/usr|/usr/lib|/usr/lib/systemd|/usr/lib/systemd/user|/opt) continue ;; esac
  [ ! -e "$f" ] || fail "left after purge: $f"
done <"$WORK/files"
dpkg -s korvana >/dev/null 2>&1 && fail "package still known to dpkg"
step "PASS"
