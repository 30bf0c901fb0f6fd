#!/usr/bin/env bash
# Installs the Windows installer silently under wine, checks that the agent it
# starts answers GET /identity from the per-user directory, that it starts at
# log-on through updater.exe, and that a silent uninstall removes programs,
# shortcuts and registry entries and keeps the station's data. Called by
# scripts/test_windows.sh inside a private network namespace, with WINEPREFIX
# set to a fresh prefix.
#   scripts/test_windows_installer.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "$1" && pwd)
URL=http://127.0.0.1:4321
SETUP=$(ls "$BUILD"/Korvana-Setup-*.exe | head -1)
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
trap 'wineserver -k 2>/dev/null || true' EXIT

local_appdata=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
DIR=$(winepath -u "$local_appdata\\Korvana" 2>/dev/null)
startup=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Korvana.lnk" 2>/dev/null)
[ -n "$DIR" ] || fail "no %LOCALAPPDATA% in the prefix"

wine "$SETUP" /S || fail "the silent installation failed"
for _ in $(seq 1 150); do curl -s -o /dev/null -m 1 "$URL/identity" && break; sleep 0.2; done
identity=$(curl -s "$URL/identity")
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if d["platform"] == "Windows" and d["agent_version"] != "dev" else 1)' \
  "$identity" || fail "GET /identity after installation: $identity"
for f in Korvana.exe updater.exe version.txt uninstall.exe templates/index.html docs/openapi.json data/webservices.tsv \
  tzdata/version station_identity.key; do
  [ -e "$DIR/$f" ] || fail "missing after installation: $DIR/$f"
done
[ -e "$startup" ] || fail "no log-on shortcut at $startup"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvana' /v QuietUninstallString \
  >/dev/null 2>&1 || fail "no uninstall entry"
ok "silent per-user install into $local_appdata\\Korvana; the agent answers /identity ($(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["agent_version"])' "$identity"))"

# The NSIS uninstaller copies itself away and returns at once: wait for it.
wine "$DIR/uninstall.exe" /S || fail "the silent uninstallation failed"
for _ in $(seq 1 100); do [ ! -e "$DIR/uninstall.exe" ] && break; sleep 0.2; done
rc=0
for _ in $(seq 1 50); do
  rc=0
  curl -s -o /dev/null -m 2 "$URL/identity" || rc=$?
  [ "$rc" -eq 7 ] && break
  sleep 0.2
done
[ "$rc" -eq 7 ] || fail "the agent still runs after uninstallation"
for f in Korvana.exe updater.exe version.txt uninstall.exe templates docs data tzdata; do
  [ ! -e "$DIR/$f" ] || fail "left after uninstallation: $DIR/$f"
done
[ ! -e "$startup" ] || fail "log-on shortcut left after uninstallation"
! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvana' >/dev/null 2>&1 ||
  fail "uninstall entry left"
[ -e "$DIR/station_identity.key" ] || fail "the station key was removed with the programs"
ok "silent uninstall removed programs, shortcuts and registry entries; station data kept"
