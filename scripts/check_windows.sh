#!/usr/bin/env bash
# Syntax-checks every Windows-only source (*_win.cc) with the mingw-w64 cross
# compiler. Those files include only standard and Win32 headers and their own
# small interface header.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++
files=$(git ls-files '*_win.cc'; git ls-files --others --exclude-standard '*_win.cc')
[ -n "$files" ] || { echo "no Windows sources"; exit 0; }
for f in $files; do
  $CXX -std=c++20 -Wall -Wextra -Werror -fsyntax-only -DUNICODE -D_UNICODE -I. "$f"
  echo "windows syntax ok: $f"
done
