#!/usr/bin/env bash
# Runs the Windows agent (Korvana.exe) under wine and checks it from Linux:
# against the project's fake SEFAZ (a Linux program) an NFC-e authorized (its
# XML checked with the official schema and xmlsec1), one issued in
# contingency and transmitted, the pending results and their
# acknowledgement; its identity and a signature verified with openssl, the refusal of a second
# agent on the port, the debug printer's CR LF file, the station key's DACL as
# Windows reports it, and updater.exe swapping in a new Korvana.exe and
# starting it. Called by scripts/test_windows.sh inside a private network
# namespace, with WINEPREFIX set to a fresh prefix.
#   scripts/test_windows_agent.sh BUILD_DIR
#   LINUX_BUILD  the Linux build with tests/fake_sefaz/fake_sefaz (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$(cd "$1" && pwd)
FAKE_SEFAZ=$(cd "${LINUX_BUILD:-build}" && pwd)/tests/fake_sefaz/fake_sefaz
[ -x "$FAKE_SEFAZ" ] || { echo "no fake SEFAZ at $FAKE_SEFAZ (build the Linux tree first)" >&2; exit 1; }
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
SEFAZ_PID=
trap 'stop_agent; [ -z "$SEFAZ_PID" ] || kill "$SEFAZ_PID" 2>/dev/null; rm -rf "$WORK"' EXIT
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
mkdir -p "$STATION/docs" && cp "$ROOT/docs/openapi.json" "$STATION/docs/"
echo "1.0.0" >"$STATION/version.txt"

# The fake SEFAZ with its own CA, a company certificate it accepts, and the
# station's web-service table and trusted roots pointing at it.
SEFAZ=$WORK/sefaz
mkdir -p "$SEFAZ" "$STATION/data"
q() { openssl "$@" >/dev/null 2>&1 || fail "openssl $1"; }
"$ROOT/scripts/fake_sefaz_certs.sh" "$SEFAZ" 2 || fail "fake SEFAZ certificates"
CNPJ=11111111000191
PASSWORD="Senha#$(openssl rand -hex 6)"
CSC="CSCHOM$(openssl rand -hex 12)"
q req -x509 -newkey rsa:2048 -nodes -keyout "$SEFAZ/a1.key" -out "$SEFAZ/a1.pem" -days 30 \
  -subj "/C=BR/O=ICP-Brasil/CN=EMPRESA TESTE A LTDA:$CNPJ"
q pkcs12 -export -inkey "$SEFAZ/a1.key" -in "$SEFAZ/a1.pem" -out "$SEFAZ/a1.pfx" -passout "pass:$PASSWORD"
"$FAKE_SEFAZ" --cert "$SEFAZ/server.pem" --key "$SEFAZ/server.key" --client-ca "$SEFAZ/a1.pem" \
  --schemas "$ROOT/data/schemas/PL_010_V1.30" --cstat "$ROOT/tests/reference/sefaz/cstat.json" \
  --port-file "$SEFAZ/ports" --webservices-in "$ROOT/data/webservices.tsv" \
  --webservices-out "$STATION/data/webservices.tsv" >"$SEFAZ/log" 2>&1 &
SEFAZ_PID=$!
for _ in $(seq 1 100); do [ -s "$SEFAZ/ports" ] && break; sleep 0.1; done
read -r _ CONTROL <"$SEFAZ/ports" || fail "the fake SEFAZ did not start: $(cat "$SEFAZ/log")"
cp "$SEFAZ/ca.pem" "$STATION/certs/fake-sefaz-ca.pem"
control() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$CONTROL$1" >/dev/null; }
control /csc "{\"cnpj\": \"$CNPJ\", \"tpAmb\": \"2\", \"idToken\": \"000001\", \"csc\": \"$CSC\"}" ||
  fail "fake SEFAZ /csc"
post() { curl -s -X POST -H 'Content-Type: application/json' --data-binary @- "$URL$1"; }
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], ""))' "$@"; }

start_agent agent.out

python3 - "$SEFAZ/a1.pfx" "$PASSWORD" "$CSC" "$CNPJ" <<'PY' | post /api/fiscal/init >"$WORK/init.json"
import base64, json, sys
pfx, password, csc, cnpj = sys.argv[1:5]
print(json.dumps({
    "companies": [{
        "companyId": "loja-a", "document": cnpj, "name": "EMPRESA TESTE A LTDA",
        "nome_fantasia": "LOJA A", "ie": "9044016688", "crt": 1,
        "certificateBase64": base64.b64encode(open(pfx, "rb").read()).decode(),
        "certificatePassword": password,
        "cscHomologacao": csc, "idCscHomologacao": "000001",
        "cscProducao": "CSCPRD" + csc, "idCscProducao": "2",
        "address": {"zipcode": "80010000", "street": "Rua XV de Novembro", "number": "100",
                    "district": "Centro", "city": "Curitiba", "state": "PR", "ibgeCode": "4106902"},
        "fiscalDefaults": {"csosn": "102", "cst": "00", "cst_pis_cofins": "49", "defaultCfop": "5102"}}],
    "developer": {"cnpj": "33333333000191", "contato": "Suporte Korvana",
                  "email": "suporte@example.com", "fone": "41999999999"}}))
PY
[ "$(field "$WORK/init.json" status)" = ok ] || fail "init: $(cat "$WORK/init.json")"
sale() {  # sale NUMBER: an NFC-e of two items
  python3 - "$1" <<'PY'
import json, sys, uuid
print(json.dumps({
    "companyId": "loja-a", "documentId": str(uuid.uuid4()), "model": "65", "series": 1,
    "number": int(sys.argv[1]), "environment": 2, "naturezaOperacao": "VENDA",
    "items": [
        {"gtin": "SEM GTIN", "description": "Refrigerante lata 350ml", "ncm": "22021000",
         "cfop": "5102", "quantity": 2, "unit": "UN", "unitPrice": 4.5, "cstIcms": "102",
         "cstPis": "49", "cstCofins": "49"},
        {"gtin": "SEM GTIN", "description": "P\u00e3o de queijo 100g", "ncm": "19059090",
         "cfop": "5102", "quantity": 1, "unit": "UN", "unitPrice": "3.25", "cstIcms": "102",
         "cstPis": "49", "cstCofins": "49"}],
    "payments": [{"method": "01", "value": 12.25}]}))
PY
}
check_xml() {  # check_xml ANSWER.json: the nfeProc against the schema and its signature
  python3 -c 'import base64,json,sys; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["xmlBase64"]))' \
    "$1" >"$1.xml"
  xmllint --noout --schema "$ROOT/data/schemas/PL_010_V1.30/procNFe_v4.00.xsd" "$1.xml" 2>"$1.schema" ||
    fail "schema: $(cat "$1.schema")"
  xmlsec1 --verify --id-attr:Id infNFe --trusted-pem "$SEFAZ/a1.pem" "$1.xml" >/dev/null 2>"$1.sig" ||
    fail "signature: $(cat "$1.sig")"
}

sale 1 >"$WORK/sale1.json"
post /api/fiscal/emit <"$WORK/sale1.json" >"$WORK/emit1.json"
[ "$(field "$WORK/emit1.json" status)" = authorized ] || fail "emit: $(cat "$WORK/emit1.json")"
check_xml "$WORK/emit1.json"
ok "NFC-e authorized by the fake SEFAZ; schema and xmlsec1 signature verified"

# SEFAZ closes the connection: the NFC-e is issued in contingency, then
# transmitted once SEFAZ answers again.
control /scenario '{"falha": "close", "falha_em": ["NFeAutorizacao4"]}' || fail "scenario"
sale 2 >"$WORK/sale2.json"
post /api/fiscal/emit <"$WORK/sale2.json" >"$WORK/emit2.json"
[ "$(field "$WORK/emit2.json" status)" = contingency ] || fail "contingency: $(cat "$WORK/emit2.json")"
control /scenario '{}' || fail "scenario"
python3 -c 'import json,sys; print(json.dumps({"companyId": "loja-a", "xmlBase64": json.load(open(sys.argv[1]))["xmlBase64"]}))' \
  "$WORK/emit2.json" | post /api/fiscal/transmit >"$WORK/transmit2.json"
[ "$(field "$WORK/transmit2.json" status)" = authorized ] || fail "transmit: $(cat "$WORK/transmit2.json")"
check_xml "$WORK/transmit2.json"
ok "contingency NFC-e issued offline, transmitted and authorized"

# Both results wait in the pending store until acknowledged.
id1=$(field "$WORK/sale1.json" documentId)
id2=$(field "$WORK/sale2.json" documentId)
curl -s "$URL/api/fiscal/pending" >"$WORK/pending.json"
python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); sys.exit(0 if sys.argv[2] in p and sys.argv[3] in p else 1)' \
  "$WORK/pending.json" "$id1" "$id2" || fail "pending: $(cat "$WORK/pending.json")"
for id in "$id1" "$id2"; do
  echo "{\"documentId\": \"$id\"}" | post /api/fiscal/pending/ack >/dev/null
done
curl -s "$URL/api/fiscal/pending" >"$WORK/pending.json"
python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); sys.exit(1 if sys.argv[2] in p or sys.argv[3] in p else 0)' \
  "$WORK/pending.json" "$id1" "$id2" || fail "acknowledged results still pending: $(cat "$WORK/pending.json")"
ls "$STATION"/storage/xmls/*/*.xml >/dev/null 2>&1 || fail "no XML archived under storage/xmls"
[ -z "$(find "$WINEPREFIX/drive_c" -name "korvana-cert-*.pfx" 2>/dev/null)" ] || fail "a temporary certificate file was left behind"
curl -s "http://127.0.0.1:$CONTROL/stats" >"$WORK/stats.json"
python3 -c 'import json,sys; sys.exit(1 if json.load(open(sys.argv[1]))["check_failures"] else 0)' \
  "$WORK/stats.json" || fail "the fake SEFAZ found faults: $(cat "$WORK/stats.json")"
ok "pending results kept, acknowledged and gone; XML archived"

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
