#!/usr/bin/env bash
# The sandbox as a newcomer meets it: a clean clone of the checkout (its
# tracked files only, as they stand: no build trees, no station folders),
# scripts/sandbox.sh started from there, and the first NFC-e it prints sent
# with exactly the command it prints. Then: a second send of that command
# answers the same document (same documentId); a folder that is not a
# sandbox's, and port 4321 taken, are refused with a clear message.
#
#   clean_clone_test.sh SOURCE_DIR BUILD_DIR [--build]
#
# With the programs of BUILD_DIR (--no-build), to keep CI short; with
# --build (or KORVANA_SANDBOX_TEST_BUILD=1 in the environment) the clone
# builds its own agent and fake SEFAZ first: about 4 minutes at -j4 (JOBS).
set -euo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
FULL=${3:-}
[ "${KORVANA_SANDBOX_TEST_BUILD:-0}" = 1 ] && FULL=--build
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvana-sandbox-test-XXXXXX")
SANDBOX_PID=
cleanup() {
  [ -n "$SANDBOX_PID" ] && kill -TERM "$SANDBOX_PID" 2>/dev/null && wait "$SANDBOX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/sandbox.out" ] && { echo "--- sandbox output:" >&2; tail -40 "$WORK/sandbox.out" >&2; }
  exit 1
}

# The clone: what git tracks, with the working tree's content.
CLONE="$WORK/clone"
mkdir -p "$CLONE"
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$SRC" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$CLONE"
else  # a source tree without git: everything but build trees and station folders
  (cd "$SRC" && tar --exclude='./build*' --exclude=./station --exclude=./.cache -cf - .) |
    tar -xf - -C "$CLONE"
fi
[ -x "$CLONE/scripts/sandbox.sh" ] || fail "scripts/sandbox.sh is not in the clone (or not executable)"

args=(--dir "$WORK/station" --headless --ready-file "$WORK/ready.json")
if [ "$FULL" = --build ]; then
  args+=(--build-dir "$CLONE/build-sandbox")
else
  args+=(--no-build --build-dir "$BUILD")
fi
start=$(date +%s)
# A process group of its own, as a terminal gives a command: Ctrl-C below is
# SIGINT to the whole group.
set -m
"$CLONE/scripts/sandbox.sh" "${args[@]}" >"$WORK/sandbox.out" 2>&1 &
SANDBOX_PID=$!
set +m
for _ in $(seq 1 $([ "$FULL" = --build ] && echo 36000 || echo 1200)); do
  [ -f "$WORK/ready.json" ] && break
  kill -0 "$SANDBOX_PID" 2>/dev/null || fail "the sandbox ended before it was ready"
  sleep 0.1
done
[ -f "$WORK/ready.json" ] || fail "the sandbox was not ready in time"
echo "sandbox ready in $(($(date +%s) - start)) s"

out=$(cat "$WORK/sandbox.out")
for text in "NOTHING ISSUED HERE IS A VALID FISCAL DOCUMENT" "Ctrl-C stops everything" \
  "http://127.0.0.1:8765/examples/pdv/"; do
  grep -qF "$text" <<<"$out" || fail "the banner does not say \"$text\""
done
# The command exactly as printed.
cmd=$(grep -m1 -E '^ +curl -s -X POST http://127.0.0.1:4321/api/fiscal/emit ' <<<"$out" | sed 's/^ *//')
[ -n "$cmd" ] || fail "no curl command for a first NFC-e is printed"
first=$(bash -c "$cmd")
check='import json, sys
r = json.loads(sys.argv[1])
assert r["status"] == "authorized", r
assert len(r["accessKey"]) == 44 and r["accessKey"][20:22] == "65", r
assert r["protocol"] and r["sefaz"]["cStat"] == 100, r
print(r["accessKey"])'
key=$(python3 -c "$check" "$first") || fail "the first NFC-e was not authorized: ${first:0:400}"
again=$(bash -c "$cmd")
key2=$(python3 -c "$check" "$again") || fail "the same command again: ${again:0:400}"
[ "$key" = "$key2" ] || fail "the same sale sent twice gave two documents ($key, $key2)"
# The page and the client are served from the authorized origin.
curl -sf -o /dev/null http://127.0.0.1:8765/examples/pdv/ || fail "the example page is not served"
curl -sf -o /dev/null http://127.0.0.1:8765/clients/js/korvana.js || fail "the client is not served"
grep -qx "http://127.0.0.1:8765" "$WORK/station/station/allowed_origins.txt" ||
  fail "the page's origin is not authorized on the agent"
# A second sandbox while this one runs: the agent's port is taken.
mkdir -p "$WORK/second"
if "$CLONE/scripts/sandbox.sh" --no-build --build-dir "$BUILD" --dir "$WORK/second" >"$WORK/second.out" 2>&1; then
  fail "a second sandbox started while port 4321 was taken"
fi
grep -q "port 4321 is in use" "$WORK/second.out" || fail "no clear message for the taken port: $(cat "$WORK/second.out")"
sefaz_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["sefazPort"])' "$WORK/ready.json")
kill -INT -- "-$SANDBOX_PID"  # Ctrl-C
wait "$SANDBOX_PID" || fail "the sandbox did not end cleanly on Ctrl-C"
SANDBOX_PID=
grep -q "Sandbox stopped." "$WORK/sandbox.out" || fail "no stop message"
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/4321) 2>/dev/null || break; sleep 0.1; done
if (exec 3<>/dev/tcp/127.0.0.1/4321) 2>/dev/null; then fail "the agent still runs after the sandbox stopped"; fi
if (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; then fail "the page server still runs after the sandbox stopped"; fi
if (exec 3<>"/dev/tcp/127.0.0.1/$sefaz_port") 2>/dev/null; then fail "the fake SEFAZ still runs after the sandbox stopped"; fi
[ ! -f "$WORK/ready.json" ] || fail "the ready file outlived the sandbox"

# A folder that is not a sandbox's (a real station's, say) is never used.
mkdir -p "$WORK/real-station/certs"
echo "private" >"$WORK/real-station/station_identity.key"
if "$CLONE/scripts/sandbox.sh" --no-build --build-dir "$BUILD" --dir "$WORK/real-station" >"$WORK/real.out" 2>&1; then
  fail "the sandbox ran in a folder it did not make"
fi
grep -q "was not made by the sandbox" "$WORK/real.out" || fail "no clear refusal: $(cat "$WORK/real.out")"
[ "$(ls -A "$WORK/real-station")" = "$(printf 'certs\nstation_identity.key')" ] ||
  fail "the sandbox wrote into a folder it refused: $(ls -A "$WORK/real-station")"
echo "PASS (sandbox from a clean clone, $([ "$FULL" = --build ] && echo "built in the clone" || echo "programs of $BUILD"))"
