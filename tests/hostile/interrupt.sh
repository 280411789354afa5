#!/usr/bin/env bash
# SIGINT or SIGTERM to the tool while a child hangs ends every child and all
# it started, and the tool exits with 128 + the signal:
#   interrupt.sh namespaces|fallback INT|TERM STATUS LIBRARY -- TOOL_COMMAND...
set -euo pipefail
mode=$1 signal=$2 want=$3 library=$4
shift 5
tool=("$@")

[ "$mode" = fallback ] && export HANDLER_INSPECT_CONTAINMENT=fallback
if [ "$mode" = namespaces ] &&
    ! why=$("${tool[@]}" "$library" --factory _make_Namespace_Probe 2>&1 >/dev/null); then
    echo "SKIP: the tool falls back here: $why"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOSTILE_MARKER=$work/marker
: >"$HOSTILE_MARKER"

set -m # a job of its own, so that the signals are not ignored in it
"${tool[@]}" "$library" --factory _make_Hang_With_Stray --timeout 60 --env HOSTILE_MARKER --allow "$HOSTILE_MARKER" \
    >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
    [ -s "$HOSTILE_MARKER" ] && break
    sleep 0.1
done
[ -s "$HOSTILE_MARKER" ] || { echo "FAIL: the fixture started no stray" >&2; exit 1; }
start=$(date +%s%N)
kill -s "$signal" "$pid"
status=0
wait "$pid" || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$status" = "$want" ] || { echo "FAIL: exit status $status, expected $want" >&2; cat "$work/err" >&2; exit 1; }
[ "$elapsed_ms" -le 2000 ] || { echo "FAIL: took ${elapsed_ms} ms to end" >&2; exit 1; }
flock -n -x "$HOSTILE_MARKER" true || { echo "FAIL: a process the library started outlived the tool" >&2; exit 1; }
echo "ok ($mode): SIG$signal gave exit $status in ${elapsed_ms} ms"
