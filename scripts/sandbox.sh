#!/usr/bin/env bash
# A sandbox for front-end work: the agent wired to the fake SEFAZ, one test
# company registered in homologation, and the example cashier page served
# from an origin the agent authorizes. Documents issued here are NOT valid.
#
#   scripts/sandbox.sh [--dir DIR] [--build-dir DIR] [--no-build]
#                      [--page-port N] [--headless] [--ready-file FILE]
#
#   --dir DIR         the sandbox's own folder (default ~/.korvana-sandbox).
#                     It must be empty, missing, or made by this script
#                     before (it holds the file .korvana-sandbox); a real
#                     station's folder is refused.
#   --build-dir DIR   where the agent and the fake SEFAZ are built
#                     (default build-sandbox/ in the checkout)
#   --no-build        use the programs already in --build-dir
#   --page-port N     port of the example page (default 8765)
#   --headless        start the agent without a tray (no DISPLAY)
#   --ready-file F    also write the sandbox's facts (ports, company, page
#                     URL) to F once everything answers
#
# Runs in the foreground until Ctrl-C (or SIGTERM), then stops everything it
# started. Needs port 4321 (the agent's fixed port) free.
set -euo pipefail

# Everything the sandbox writes (keys, the company's certificate and
# password) is for its user alone.
umask 077
SRC=$(cd "$(dirname "$0")/.." && pwd)
DIR="$HOME/.korvana-sandbox"
BUILD="$SRC/build-sandbox"
BUILD_IT=1
PAGE_PORT=8765
HEADLESS=0
READY_FILE=""
AGENT_PORT=4321
COMPANY_ID="loja-sandbox"
CNPJ="11111111000191"
MARKER=".korvana-sandbox"

die() {
  echo "sandbox: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dir) DIR=${2:?--dir needs a folder}; shift 2 ;;
    --build-dir) BUILD=${2:?--build-dir needs a folder}; shift 2 ;;
    --no-build) BUILD_IT=0; shift ;;
    --page-port) PAGE_PORT=${2:?--page-port needs a number}; shift 2 ;;
    --headless) HEADLESS=1; shift ;;
    --ready-file) READY_FILE=${2:?--ready-file needs a path}; shift 2 ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
case "$PAGE_PORT" in '' | *[!0-9]*) die "--page-port must be a number" ;; esac

# The sandbox's folder: never a real station's (its certs/, its pending
# results, its key). Only a folder that is missing, empty, or marked as a
# sandbox by an earlier run is used.
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
if [ ! -f "$DIR/$MARKER" ]; then
  if [ -n "$(ls -A "$DIR")" ]; then
    die "$DIR is not empty and was not made by the sandbox (no $MARKER in it): refusing to" \
      "use it, it may be a real station's folder. Give an empty folder with --dir."
  fi
  echo "Korvana sandbox folder: test certificates and documents that are not valid." >"$DIR/$MARKER"
fi
case "$SRC/" in "$DIR"/*) die "--dir must not contain the checkout ($SRC)" ;; esac

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Checked again right before the agent starts: an agent that finds its port
# taken keeps running without it, and the sandbox would then talk to
# whatever holds the port.
check_agent_port() {
  if port_in_use "$AGENT_PORT"; then
    die "port $AGENT_PORT is in use (another Korvana agent, or a sandbox already running?)." \
      "The agent's port is fixed: stop whatever listens there first (ss -ltnp 'sport = :$AGENT_PORT')."
  fi
}
check_agent_port
port_in_use "$PAGE_PORT" && die "port $PAGE_PORT (the example page) is in use; choose another with --page-port"

if [ "$BUILD_IT" = 1 ]; then
  bash "$SRC/scripts/setup.sh"
  echo "==== Building the agent and the fake SEFAZ in $BUILD"
  gen=()
  [ -f "$BUILD/CMakeCache.txt" ] || { command -v ninja >/dev/null && gen=(-G Ninja); }
  cmake "${gen[@]}" -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANA_TESTS=OFF -DKORVANA_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target Korvana fake_sefaz
fi
for tool in openssl curl python3 base64; do
  command -v "$tool" >/dev/null || die "$tool is needed (scripts/setup.sh installs it)"
done
BUILD=$(cd "$BUILD" && pwd)
AGENT_BIN="$BUILD/Korvana"
FAKE_BIN="$BUILD/tests/fake_sefaz/fake_sefaz"
[ -x "$AGENT_BIN" ] || die "$AGENT_BIN is missing (build it, or leave out --no-build)"
[ -x "$FAKE_BIN" ] || die "$FAKE_BIN is missing (build it, or leave out --no-build)"

PIDS=()
STOPPING=0
stop_all() {
  [ "$STOPPING" = 1 ] && return
  STOPPING=1
  [ -n "$READY_FILE" ] && rm -f "$READY_FILE"
  rm -f "$DIR/run/sandbox.json"
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop_all; echo; echo "Sandbox stopped."; exit 0' INT TERM
trap 'stop_all' EXIT

RUN="$DIR/run"
rm -rf "$DIR/agent" "$DIR/pki" "$DIR/www" "$RUN"
mkdir -p "$DIR/agent/certs" "$DIR/agent/data" "$DIR/pki" "$DIR/station" "$DIR/tmp" "$DIR/www" "$RUN"
chmod 700 "$DIR/station" "$DIR/pki" "$DIR/tmp"

echo "==== Certificates (test CA, fake SEFAZ server, company A1) in $DIR/pki"
PKI="$DIR/pki"
ossl() { openssl "$@" >/dev/null 2>&1 || die "openssl $1 failed"; }
"$SRC/scripts/fake_sefaz_certs.sh" "$PKI" 30 "Korvana Sandbox" || die "openssl failed"
A1_PASSWORD=$(openssl rand -hex 12)
ossl req -x509 -newkey rsa:2048 -nodes -keyout "$PKI/a1.key" -out "$PKI/a1.pem" -days 30 \
  -subj "/C=BR/O=ICP-Brasil/CN=EMPRESA SANDBOX LTDA:$CNPJ"
ossl pkcs12 -export -inkey "$PKI/a1.key" -in "$PKI/a1.pem" -out "$PKI/a1.pfx" -passout "pass:$A1_PASSWORD"
CSC=$(openssl rand -hex 16)

# The agent as installed in a folder of its own: it takes templates/, data/
# and certs/ from beside its executable, so the copied table naming the fake
# and the fake's CA apply to it alone.
cp "$AGENT_BIN" "$DIR/agent/Korvana"
cp -r "$SRC/templates" "$DIR/agent/templates"
for f in "$SRC"/data/*; do
  [ "$(basename "$f")" = webservices.tsv ] || ln -s "$f" "$DIR/agent/data/"
done
cp "$PKI/ca.pem" "$DIR/agent/certs/fake-sefaz-ca.pem"

echo "==== Starting the fake SEFAZ"
"$FAKE_BIN" --cert "$PKI/server.pem" --key "$PKI/server.key" --client-ca "$PKI/a1.pem" \
  --schemas "$SRC/data/schemas/PL_010_V1.30" --cstat "$SRC/tests/reference/sefaz/cstat.json" \
  --port-file "$RUN/fake.ports" --webservices-in "$SRC/data/webservices.tsv" \
  --webservices-out "$DIR/agent/data/webservices.tsv" --parent-pid $$ \
  >"$RUN/fake_sefaz.log" 2>&1 &
PIDS+=($!)
FAKE_PID=$!
for _ in $(seq 1 600); do
  [ -s "$RUN/fake.ports" ] && break
  kill -0 "$FAKE_PID" 2>/dev/null || die "the fake SEFAZ ended at start: $(tail -5 "$RUN/fake_sefaz.log")"
  sleep 0.1
done
[ -s "$RUN/fake.ports" ] || die "the fake SEFAZ did not start"
read -r SEFAZ_PORT CONTROL_PORT <"$RUN/fake.ports"
CONTROL="http://127.0.0.1:$CONTROL_PORT"
for _ in $(seq 1 100); do [ -s "$DIR/agent/data/webservices.tsv" ] && break; sleep 0.1; done

PAGE_ORIGIN="http://127.0.0.1:$PAGE_PORT"
echo "==== Starting the agent in $DIR/station (origin $PAGE_ORIGIN authorized)"
# Only this origin: the same page opened as http://localhost:$PAGE_PORT shows
# what a front end of an origin the station does not know meets.
(cd "$DIR/station" && "$DIR/agent/Korvana" --allow-origin "$PAGE_ORIGIN" >/dev/null) ||
  die "could not authorize the example page's origin"
check_agent_port
agent_env=(env)
[ "$HEADLESS" = 1 ] && agent_env+=(-u DISPLAY -u WAYLAND_DISPLAY)
agent_env+=("TMPDIR=$DIR/tmp")
(cd "$DIR/station" && exec "${agent_env[@]}" "$DIR/agent/Korvana") >"$RUN/agent.log" 2>&1 &
PIDS+=($!)
AGENT_PID=$!
AGENT="http://127.0.0.1:$AGENT_PORT"
# The agent says whether it took the port or found it taken.
for _ in $(seq 1 300); do
  grep -q -e "Servidor HTTP em" -e "não pôde escutar" "$RUN/agent.log" && break
  kill -0 "$AGENT_PID" 2>/dev/null || die "the agent ended at start: $(tail -5 "$RUN/agent.log")"
  sleep 0.1
done
if grep -q "não pôde escutar" "$RUN/agent.log"; then
  die "the agent could not take port $AGENT_PORT (another program took it meanwhile): $(tail -3 "$RUN/agent.log")"
fi
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$AGENT/api/fiscal/status" && break
  kill -0 "$AGENT_PID" 2>/dev/null || die "the agent ended at start: $(tail -5 "$RUN/agent.log")"
  sleep 0.1
done
curl -s -o /dev/null "$AGENT/api/fiscal/status" || die "the agent does not answer: $(tail -5 "$RUN/agent.log")"

echo "==== Registering the test company $COMPANY_ID (CNPJ $CNPJ, homologation)"
python3 - "$PKI/a1.pfx" "$A1_PASSWORD" "$CSC" "$COMPANY_ID" "$CNPJ" >"$RUN/init.json" <<'EOF'
import base64, json, sys
pfx, password, csc, company_id, cnpj = sys.argv[1:]
print(json.dumps({
    "companies": [{
        "companyId": company_id, "document": cnpj,
        "certificateBase64": base64.b64encode(open(pfx, "rb").read()).decode(),
        "certificatePassword": password,
        "name": "EMPRESA SANDBOX LTDA", "nome_fantasia": "LOJA SANDBOX", "ie": "9044016688", "crt": 1,
        "cscHomologacao": csc, "idCscHomologacao": "000001",
        "address": {"zipcode": "80010000", "street": "Rua XV de Novembro", "number": "100",
                    "district": "Centro", "city": "Curitiba", "state": "PR", "ibgeCode": "4106902"},
        "fiscalDefaults": {"csosn": "102", "cst": "00", "cst_pis_cofins": "49", "defaultCfop": "5102"},
    }],
    "developer": {"cnpj": "33333333000191", "contato": "Sandbox", "email": "sandbox@example.com",
                  "fone": "41999999999"},
}))
EOF
chmod 600 "$RUN/init.json"
init_answer=$(curl -s -X POST "$AGENT/api/fiscal/init" -H 'Content-Type: application/json' -d @"$RUN/init.json")
case "$init_answer" in *'"status": "ok"'* | *'"status":"ok"'*) ;; *) die "init failed: $init_answer" ;; esac
curl -sf -X POST "$CONTROL/csc" -H 'Content-Type: application/json' \
  -d "{\"cnpj\": \"$CNPJ\", \"tpAmb\": \"2\", \"idToken\": \"000001\", \"csc\": \"$CSC\"}" >/dev/null ||
  die "the fake SEFAZ refused the company's CSC"

echo "==== Serving the example page"
# Only the page and the client are served, never the checkout or this folder.
ln -s "$SRC/examples" "$DIR/www/examples"
ln -s "$SRC/clients" "$DIR/www/clients"
printf '<!doctype html><meta http-equiv="refresh" content="0; url=examples/pdv/">\n' >"$DIR/www/index.html"
python3 -m http.server "$PAGE_PORT" --bind 127.0.0.1 --directory "$DIR/www" >"$RUN/page.log" 2>&1 &
PIDS+=($!)
PAGE_PID=$!
for _ in $(seq 1 100); do port_in_use "$PAGE_PORT" && break; sleep 0.1; done
port_in_use "$PAGE_PORT" || die "the page server did not start: $(tail -5 "$RUN/page.log")"

# The first sale: an NFC-e of two items, paid in cash. Sending it again
# answers the same result (same documentId: the agent issues it once).
STAMP=$(date +%s)
cat >"$DIR/first-sale.json" <<EOF
{"companyId": "$COMPANY_ID", "documentId": "sandbox-first-sale-$STAMP", "model": "65",
 "series": 2, "number": $((STAMP % 900000000 + 1)), "environment": 2,
 "naturezaOperacao": "VENDA",
 "items": [
  {"gtin": "SEM GTIN", "description": "Refrigerante lata 350ml", "ncm": "22021000", "cfop": "5102",
   "quantity": 2, "unit": "UN", "unitPrice": 4.5, "cstIcms": "102", "cstPis": "49", "cstCofins": "49"},
  {"gtin": "SEM GTIN", "description": "Pão de queijo 100g", "ncm": "19059090", "cfop": "5102",
   "quantity": 1, "unit": "UN", "unitPrice": 3.25, "cstIcms": "102", "cstPis": "49", "cstCofins": "49"}],
 "payments": [{"method": "01", "value": 12.25}]}
EOF
CURL_CMD="curl -s -X POST $AGENT/api/fiscal/emit -H 'Content-Type: application/json' -d @$DIR/first-sale.json"
printf '#!/bin/sh\n# The sandbox'"'"'s first NFC-e (not a valid document).\n%s\n' "$CURL_CMD" >"$DIR/first-sale.sh"
chmod +x "$DIR/first-sale.sh"

PAGE_URL="$PAGE_ORIGIN/examples/pdv/?companyId=$COMPANY_ID"
FACTS=$(printf '{"agent": "%s", "companyId": "%s", "cnpj": "%s", "pageOrigin": "%s", "pageUrl": "%s", "sefazControl": "%s", "sefazPort": %s, "firstSale": "%s", "dir": "%s", "pids": {"agent": %s, "fakeSefaz": %s, "page": %s}}' \
  "$AGENT" "$COMPANY_ID" "$CNPJ" "$PAGE_ORIGIN" "$PAGE_URL" "$CONTROL" "$SEFAZ_PORT" \
  "$DIR/first-sale.sh" "$DIR" "$AGENT_PID" "$FAKE_PID" "$PAGE_PID")
echo "$FACTS" >"$RUN/sandbox.json"
[ -n "$READY_FILE" ] && { echo "$FACTS" >"$READY_FILE.tmp" && mv "$READY_FILE.tmp" "$READY_FILE"; }

cat <<EOF

################################################################################
##                                                                            ##
##   KORVANA SANDBOX - a fake SEFAZ, test certificates, homologation only.    ##
##   NOTHING ISSUED HERE IS A VALID FISCAL DOCUMENT.                          ##
##                                                                            ##
################################################################################

  Agent        $AGENT   (station folder $DIR/station)
  Fake SEFAZ   https://127.0.0.1:$SEFAZ_PORT, control $CONTROL
  Company      "$COMPANY_ID", CNPJ $CNPJ, environment 2 (homologation)

  A first NFC-e:

    $CURL_CMD

  (also in $DIR/first-sale.sh)

  The example cashier page (its origin $PAGE_ORIGIN is authorized on the agent):

    $PAGE_URL

  (opened as http://localhost:$PAGE_PORT/... it shows what a page of an origin
  the station has not authorized is told)

  Put SEFAZ "offline" (the next NFC-e goes into contingency) and back:

    curl -X POST $CONTROL/scenario -d '{"falha": "http503", "falha_em": ["NFeAutorizacao4"]}'
    curl -X POST $CONTROL/scenario -d '{}'

  Logs: $RUN/agent.log, $RUN/fake_sefaz.log.   Ctrl-C stops everything.

EOF

# Until Ctrl-C, or until one of the three ends by itself.
set +e
wait -n "${PIDS[@]}"
echo "sandbox: a process ended by itself; see the logs in $RUN. Stopping." >&2
exit 1
