#!/usr/bin/env bash
# Makes a release directory for the update location: copies the executable
# as Korvana.exe, writes its manifest (manifest.txt: version, platform, size
# and SHA-256 of Korvana.exe) and signs the manifest's exact bytes with the
# release key (manifest.txt.sig), then verifies the signature with the key's
# public half and, when given, with the trust anchor that stations hold.
#
#   scripts/sign_release.sh --key release-key.pem --version 1.4.10 \
#       --platform linux-amd64 --out release/ [--anchor trust_anchor.pem] EXECUTABLE
#
# Platforms: linux-amd64, linux-arm64, windows-amd64 (the agent's own name of
# the system it was built for). Needs only openssl and coreutils; the key
# never leaves the machine it runs on. See docs/releasing.md.
set -euo pipefail

usage() {
  sed -n '8,9p' "$0" | sed 's/^# *//' >&2
  exit 2
}
fail() { echo "sign_release: $*" >&2; exit 1; }

KEY= VERSION= PLATFORM= OUT= ANCHOR= EXE=
while [ $# -gt 0 ]; do
  case "$1" in
    --key) KEY=${2:-}; shift 2 ;;
    --version) VERSION=${2:-}; shift 2 ;;
    --platform) PLATFORM=${2:-}; shift 2 ;;
    --out) OUT=${2:-}; shift 2 ;;
    --anchor) ANCHOR=${2:-}; shift 2 ;;
    -h|--help) usage ;;
    -*) fail "unknown option $1" ;;
    *) [ -z "$EXE" ] || fail "one executable only"; EXE=$1; shift ;;
  esac
done
[ -n "$KEY" ] && [ -n "$VERSION" ] && [ -n "$PLATFORM" ] && [ -n "$OUT" ] && [ -n "$EXE" ] || usage
[ -f "$KEY" ] || fail "no release key at $KEY"
[ -f "$EXE" ] || fail "no executable at $EXE"
[[ "$VERSION" =~ ^[0-9]{1,9}(\.[0-9]{1,9}){0,7}$ ]] ||
  fail "version '$VERSION' is not dotted decimal numbers (e.g. 1.4.10)"
case "$PLATFORM" in
  linux-amd64|linux-arm64|windows-amd64) ;;
  *) fail "platform '$PLATFORM' is not linux-amd64, linux-arm64 or windows-amd64" ;;
esac

mkdir -p "$OUT"
TARGET="$OUT/Korvana.exe"
if [ ! "$EXE" -ef "$TARGET" ]; then cp -f "$EXE" "$TARGET.tmp" && mv -f "$TARGET.tmp" "$TARGET"; fi
SIZE=$(stat -c %s "$TARGET")
SHA=$(openssl dgst -sha256 -r "$TARGET" | cut -d' ' -f1)
[[ "$SHA" =~ ^[0-9a-f]{64}$ ]] || fail "could not hash $TARGET"

# The exact bytes that are signed: five lines, LF only, no spaces.
printf 'format=korvana-release-1\nversion=%s\nplatform=%s\nsize=%s\nsha256=%s\n' \
  "$VERSION" "$PLATFORM" "$SIZE" "$SHA" >"$OUT/manifest.txt"
openssl dgst -sha256 -sign "$KEY" -out "$OUT/manifest.txt.sig" "$OUT/manifest.txt"

PUB=$(mktemp)
trap 'rm -f "$PUB"' EXIT
openssl pkey -in "$KEY" -pubout -out "$PUB"
for pub in "$PUB" ${ANCHOR:+"$ANCHOR"}; do
  openssl dgst -sha256 -verify "$pub" -signature "$OUT/manifest.txt.sig" "$OUT/manifest.txt" \
    >/dev/null || { rm -f "$OUT/manifest.txt.sig"; fail "the signature does not verify with $pub"; }
done

echo "sign_release: $OUT: Korvana.exe ($SIZE bytes), manifest.txt, manifest.txt.sig"
cat "$OUT/manifest.txt"
