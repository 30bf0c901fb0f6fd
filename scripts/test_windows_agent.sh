#!/usr/bin/env bash
# Runs the Windows agent (Korvana.exe) under wine and checks it from Linux:
# its identity and a signature verified with openssl, the refusal of a second
# agent on the port, the debug printer's CR LF file, the station key's DACL as
# Windows reports it, and updater.exe swapping in a new Korvana.exe and
# starting it. Called by scripts/test_windows.sh inside a private network
# namespace, with WINEPREFIX set to a fresh prefix.
#   scripts/test_windows_agent.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$(cd "$1" && pwd)
URL=http://127.0.0.1:4321
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvana-winagent.XXXXXX")
STATION=$WORK/station
AGENT_PID=
fail() { echo "FAIL: $*" >&2; for f in "$STATION"/agent*.out; do echo "--- $f" >&2; cat "$f" >&2 || true; done; exit 1; }
# Ends every program of the prefix (the agent, and one the updater started),
# then waits until the port refuses connections.
stop_agent() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$AGENT_PID" ]; then wait "$AGENT_PID" 2>/dev/null || true; fi
  AGENT_PID=
  for _ in $(seq 1 50); do
    rc=0
    curl -s -o /dev/null -m 2 "$URL/identity" || rc=$?
    [ "$rc" -eq 7 ] && return 0
    sleep 0.2
  done
  fail "the agent did not stop"
}
trap 'stop_agent; rm -rf "$WORK"' EXIT
ok() { echo "ok: $*"; }
json() { python3 -c 'import json,sys; print(json.load(sys.stdin)'"$1"')'; }
wait_up() {
  for _ in $(seq 1 150); do curl -s -o /dev/null -m 1 "$URL/identity" && return 0; sleep 0.2; done
  fail "the agent did not answer on $URL"
}
start_agent() {  # start_agent LOG
  (cd "$STATION" && exec wine Korvana.exe >"$STATION/$1" 2>&1) &
  AGENT_PID=$!
  wait_up
}

# The station directory of an installed agent: programs, resources, tzdata.
mkdir -p "$STATION"
cp "$BUILD/Korvana.exe" "$BUILD/updater.exe" "$STATION/"
cp -r "$ROOT/templates" "$ROOT/data" "$ROOT/certs" "$ROOT/update" "$BUILD/tzdata" "$STATION/"
echo "1.0.0" >"$STATION/version.txt"

start_agent agent.out
curl -s "$URL/identity" >"$WORK/identity.json"
[ "$(json '["platform"]' <"$WORK/identity.json")" = Windows ] || fail "/identity: $(cat "$WORK/identity.json")"
[ "$(json '["agent_version"]' <"$WORK/identity.json")" = 1.0.0 ] || fail "version: $(cat "$WORK/identity.json")"
ok "/identity says Windows, version 1.0.0"

# A signature of a payload with non-ASCII text, checked with openssl.
json '["public_key"]' <"$WORK/identity.json" >"$WORK/pub.pem"
payload='venda 42: pão de queijo R$ 3,25'
curl -s -X POST -H 'Content-Type: application/json' \
  -d "$(python3 -c 'import json,sys; print(json.dumps({"payload": sys.argv[1]}))' "$payload")" \
  "$URL/sign" | json '["signature"]' | xxd -r -p >"$WORK/sig"
printf '%s' "$payload" | openssl dgst -sha256 -binary >"$WORK/digest"
openssl pkeyutl -verify -pubin -inkey "$WORK/pub.pem" -in "$WORK/digest" -sigfile "$WORK/sig" \
  -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:222 -pkeyopt digest:sha256 \
  -pkeyopt rsa_mgf1_md:sha256 >/dev/null || fail "/sign: the signature does not verify"
ok "/sign signature verified with openssl"

# The key file's DACL as Windows reports it. Wine keeps no DACL of its own:
# it maps the one the agent sets onto the Unix mode and reports it back from
# there, so what shows here is that nobody but the user (and SYSTEM, which
# wine always adds) has an entry; a file the agent did not restrict, such as
# version.txt, shows Everyone (WD). The exact protected single-entry DACL is
# checked on real Windows (scripts/windows_station_check.ps1).
dacl_of() {  # dacl_of FILE: "SID DACL"
  (cd "$STATION" && wine "$BUILD/tests/windows/show_dacl.exe" "$1" 2>&1) | tr -d '\r' |
    awk '$1 == "user" {u = $2} $1 == "dacl" {d = $2} END {print u, d}'
}
read -r sid dacl <<<"$(dacl_of station_identity.key)"
[ -n "$sid" ] && [[ "$dacl" == D:* ]] || fail "show_dacl: '$sid' '$dacl'"
entries=$(grep -o '([^)]*)' <<<"$dacl" | sed 's/.*;//; s/)$//' | sort -u | tr '\n' ' ')
[ "$entries" = "$sid SY " ] || [ "$entries" = "$sid " ] || fail "key DACL grants others: $dacl"
read -r _ open_dacl <<<"$(dacl_of version.txt)"
grep -q ';WD)' <<<"$open_dacl" || fail "version.txt should show Everyone: $open_dacl"
ok "station_identity.key DACL $dacl (version.txt: $open_dacl)"

# A second agent cannot take the port; the first one keeps answering.
(cd "$STATION" && timeout 20 wine Korvana.exe >"$STATION/agent2.out" 2>&1) &
second=$!
for _ in $(seq 1 100); do grep -q "Address already in use" "$STATION/agent2.out" && break; sleep 0.2; done
grep -q "Address already in use" "$STATION/agent2.out" || fail "second agent: $(cat "$STATION/agent2.out")"
kill "$second" 2>/dev/null || true
wait "$second" 2>/dev/null || true
curl -sf -o /dev/null "$URL/identity" || fail "the first agent stopped answering"
ok "second agent refused: Address already in use"

# The debug printer writes the receipt with CR LF line ends.
curl -sf -X POST -H 'Content-Type: application/json' -d '{"printer_name": "DEBUG_TXT_FILE"}' \
  "$URL/api/config" >/dev/null || fail "/api/config"
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"content": "CUPOM\nP\u00e3o de queijo  3,25\nTOTAL 3,25"}' "$URL/print" >/dev/null || fail "/print"
receipt=$(ls "$STATION"/storage/debug_prints/print_*.txt 2>/dev/null | head -1)
[ -n "$receipt" ] || fail "no debug receipt in storage/debug_prints"
[ "$(grep -c $'\r$' "$receipt")" -ge 3 ] || fail "receipt without CR LF: $(od -c "$receipt" | head)"
! grep -q $'[^\r]$' "$receipt" || fail "a receipt line ends without CR: $(od -c "$receipt" | head)"
ok "debug printer: $(basename "$receipt") with CR LF"

# updater.exe: with the agent stopped, swaps in the pending executable and
# version, and starts the new agent.
stop_agent
cp "$BUILD/Korvana.exe" "$STATION/update_Korvana.exe"
echo "1.0.1" >"$STATION/update_version.txt"
(cd "$STATION" && wine updater.exe >"$STATION/updater.out" 2>&1) || fail "updater.exe: $(cat "$STATION/updater.out")"
wait_up
version=$(curl -s "$URL/identity" | json '["agent_version"]')
[ "$version" = 1.0.1 ] || fail "the updated agent says $version, not 1.0.1: $(ls "$STATION"; cat "$STATION/korvana.log")"
[ ! -e "$STATION/update_Korvana.exe" ] || fail "update_Korvana.exe left behind"
[ "$(cat "$STATION/version.txt")" = 1.0.1 ] || fail "version.txt not replaced"
ok "updater.exe installed 1.0.1 and started it"
echo "windows agent under wine: all checks passed"
