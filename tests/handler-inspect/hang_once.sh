#!/usr/bin/env bash
# A handler that hangs in probe_instances costs one time-out (the default,
# 10 s), not one per rule: the first rule in table order that hung is the
# FAIL, each later rule that makes the same call is a SKIP at once, and the
# report is the same with -j 1 and with the default.
#   hang_once.sh FIXTURE MOST_SECONDS TOOL...
# MOST_SECONDS: what one time-out and the work may take (more under an emulator).
set -euo pipefail
fixture=$1 most=$2
shift 2
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

for jobs in 1 default; do
    args=(--check "$fixture" --factory _make_Hanging_Handler)
    [ "$jobs" = default ] || args+=(-j "$jobs")
    start=$SECONDS
    status=0
    "$@" "${args[@]}" >"$work/$jobs.txt" 2>&1 || status=$?
    took=$((SECONDS - start))
    [ "$status" -eq 1 ] || fail "-j $jobs: exit $status, expected 1"
    [ "$(grep -c '^FAIL ' "$work/$jobs.txt")" -eq 1 ] || { cat "$work/$jobs.txt" >&2; fail "-j $jobs: not one FAIL"; }
    grep -qE '^FAIL two-handlers: .*timed out.* during probe_instances' "$work/$jobs.txt" || { cat "$work/$jobs.txt" >&2; fail "-j $jobs: the first rule that hung is not the FAIL"; }
    for rule in probe probe-out-of-memory get-state repeatable no-growth unload-safe; do
        grep -qx "SKIP $rule: not run: the handler hung in two-handlers" "$work/$jobs.txt" ||
            fail "-j $jobs: $rule is not a SKIP naming two-handlers"
    done
    grep -qx 'PASS factory' "$work/$jobs.txt" || fail "-j $jobs: factory, which never probes, did not pass"
    # One time-out of 10 s and the work, not one per rule.
    [ "$took" -le "$most" ] || fail "-j $jobs took $took s, more than one time-out and the work"
    echo "-j $jobs: $took s"
done
cmp -s "$work/1.txt" "$work/default.txt" || { diff -u "$work/1.txt" "$work/default.txt" >&2; fail "-j 1 and the default differ"; }
echo "ok: one time-out per hanging handler"
