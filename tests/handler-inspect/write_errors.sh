#!/usr/bin/env bash
# A report that cannot be written: to a full disk, into a closed pipe, past a
# file-size limit, or into a folder that does not exist. Each is one line,
# "cannot write the report: ...", and exit 1, never a signal; a file the
# report would have replaced is left as it was.
#   write_errors.sh PLUGIN TOOL...
set -euo pipefail
plugin=$1
shift
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# expect NAME STATUS: the last command's status, and stderr's one line.
expect() {
    local name=$1 status=$2
    if [ "$status" -ne 1 ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
        ! grep -qE '^handler-inspect: cannot write the report: ' "$work/err"; then
        echo "FAIL: $name: exit $status, expected 1 and one line 'cannot write the report: ...'" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    fi
}

status=0
"$@" "$plugin" --json >/dev/full 2>"$work/err" || status=$?
expect "a full disk" "$status"

# A reader that closed the pipe before the report was written.
status=0
{ "$@" --check "$plugin" 2>"$work/err" || echo "status $?" >"$work/status"; } | exec true
status=$(sed -n 's/^status //p' "$work/status" 2>/dev/null || true)
expect "a closed pipe" "${status:-0}"

echo "an earlier report" >"$work/report.txt"
status=0
(ulimit -f 1 && exec "$@" --check "$plugin" --output "$work/report.txt" --show-output --format json) \
    >/dev/null 2>"$work/err" || status=$?
expect "a file-size limit" "$status"
[ "$(cat "$work/report.txt")" = "an earlier report" ] ||
    { echo "FAIL: a failed write changed the earlier report" >&2; failures=$((failures + 1)); }
[ -z "$(find "$work" -name 'report.txt.*')" ] ||
    { echo "FAIL: a temporary file was left behind" >&2; failures=$((failures + 1)); }

# The same for a further report of --report, its earlier file left as it was.
echo "an earlier report" >"$work/also.json"
status=0
(ulimit -f 1 && exec "$@" --check "$plugin" --report "json:$work/also.json" --show-output) \
    >/dev/null 2>"$work/err" || status=$?
expect "a file-size limit, under --report" "$status"
[ "$(cat "$work/also.json")" = "an earlier report" ] ||
    { echo "FAIL: a failed write changed the earlier report of --report" >&2; failures=$((failures + 1)); }
status=0
"$@" --check "$plugin" --report "tap:$work/no/such/folder/report.tap" >"$work/out" 2>"$work/err" || status=$?
expect "a folder that does not exist, under --report" "$status"
[ ! -s "$work/out" ] || { echo "FAIL: --report into no folder still ran the rules" >&2; failures=$((failures + 1)); }

status=0
"$@" --check "$plugin" --output "$work/no/such/folder/report.txt" >"$work/out" 2>"$work/err" || status=$?
expect "a folder that does not exist" "$status"
grep -q 'report.txt: No such file or directory$' "$work/err" ||
    { echo "FAIL: the missing folder is not named" >&2; failures=$((failures + 1)); }
# JSON all the way: stdout, free of the report, still says why in a document.
status=0
"$@" --check --json "$plugin" --output "$work/no/such/folder/report.json" >"$work/out" 2>"$work/err" || status=$?
expect "a folder that does not exist, under --json" "$status"
jq -e '.error | test("No such file or directory")' "$work/out" >/dev/null ||
    { echo "FAIL: no JSON document with the error on stdout" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "ok: every write error is one line and exit 1"
