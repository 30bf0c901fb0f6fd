#!/bin/sh
# Runs a test program with the clocks of it and of every process it starts
# (the fake SEFAZ, openssl) moved to DATE by libfaketime (Debian's
# libfaketime), all by the same offset, so documents are dated then and the
# fake judges them at that time. The monotonic clock is left real.
#
# usage: dated_run.sh DATE PROGRAM [ARGS...]   (DATE as date -d reads it)
set -eu
lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
[ -r "$lib" ] || { echo "libfaketime is not installed (scripts/setup.sh)" >&2; exit 1; }
when=$1
shift
offset=$(( $(date -u -d "$when" +%s) - $(date -u +%s) ))
if [ "$offset" -ge 0 ]; then FAKETIME="+$offset"; else FAKETIME="$offset"; fi
FAKETIME_DONT_FAKE_MONOTONIC=1
LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}"
export FAKETIME FAKETIME_DONT_FAKE_MONOTONIC LD_PRELOAD
exec "$@"
