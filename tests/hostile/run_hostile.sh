#!/usr/bin/env bash
# Runs handler-inspect on one factory of the hostile fixture and checks the
# promise it keeps whatever a library does:
#   run_hostile.sh --mode namespaces|fallback --status 0|1 [--expect REGEX]
#       [--seconds N] [--slower K] [--strays] [--outer] [--filter [--filter-both]] [--rss-kb N] --library LIB
#       --factory NAME [--args "ARGS"] -- TOOL_COMMAND...
# - it ends with the status given, never by a signal: with 0, stdout is one
#   JSON document and stderr is empty; with 1, stderr is one line (under
#   --check, stdout carries the verdicts and stderr is empty);
# - REGEX matches stderr's line (status 1) or stdout (status 0);
# - nothing the fixture got through shows ("HOSTILE-SUCCESS", "HOSTILE-WRITE");
# - it ends within N seconds (the time-out plus two), K times that under an
#   emulator;
# - the tool's peak resident size, with its children's, stays under the bound;
# - no process the library started outlives the tool (--strays also checks
#   that the fixture did start some).
# Each run happens inside a PID namespace of the test's own where one can be
# made, so that an attack that escapes harms nothing outside; --outer makes
# that a condition (the row is a skip, exit 77, without it). In the
# namespaces mode the row is a skip where the tool falls back; with --filter,
# the fallback mode is a skip where the kernel (or qemu-user) refuses the
# seccomp filter that the row's attack needs; with --filter-both, the
# namespaces mode too.
set -euo pipefail

original=("$@")
mode= status= expect= seconds=5 slower=1 strays=0 outer=0 filter=0 filter_both=0 rss_kb= library= factory= args=
while [ $# -gt 0 ]; do
    case $1 in
    --mode) mode=$2; shift 2 ;;
    --status) status=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --slower) slower=$2; shift 2 ;;
    --strays) strays=1; shift ;;
    --outer) outer=1; shift ;;
    --filter) filter=1; shift ;;
    --filter-both) filter_both=1; shift ;;
    --rss-kb) rss_kb=$2; shift 2 ;;
    --library) library=$2; shift 2 ;;
    --factory) factory=$2; shift 2 ;;
    --args) args=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run_hostile.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
tool=("$@")

if [ -z "${HOSTILE_OUTER:-}" ]; then
    if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
        HOSTILE_OUTER=1 exec unshare --pid --fork --mount-proc --kill-child bash "$0" "${original[@]}"
    fi
    HOSTILE_OUTER=0
fi
if [ "$outer" = 1 ] && [ "$HOSTILE_OUTER" != 1 ]; then
    echo "SKIP: no PID namespace for the test, and this attack is unsafe without one"
    exit 77
fi

case $mode in
fallback)
    export HANDLER_INSPECT_CONTAINMENT=fallback
    if [ "$filter" = 1 ] &&
        ! why=$("${tool[@]}" "$library" --factory _make_Filter_Probe 2>&1 >/dev/null); then
        echo "SKIP: the fallback has no seccomp filter here: $why"
        exit 77
    fi
    ;;
namespaces)
    unset HANDLER_INSPECT_CONTAINMENT
    if ! why=$("${tool[@]}" "$library" --factory _make_Namespace_Probe 2>&1 >/dev/null); then
        echo "SKIP: the tool falls back here: $why"
        exit 77
    fi
    if [ "$filter_both" = 1 ] &&
        ! why=$("${tool[@]}" "$library" --factory _make_Filter_Probe 2>&1 >/dev/null); then
        echo "SKIP: the namespaces have no seccomp filter here: $why"
        exit 77
    fi
    ;;
*) echo "run_hostile.sh: --mode namespaces or fallback" >&2; exit 2 ;;
esac

seconds=$((seconds * slower))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOSTILE_MARKER=$work/marker
: >"$HOSTILE_MARKER"

fail() {
    echo "FAIL ($mode): $*" >&2
    # Under --check, the rules that did not pass, whatever their place.
    jq -r '.libraries[]?.rules[]? | select(.result != "PASS" and .result != "SKIP")
        | "--- \(.result) \(.rule): \(.why)"' "$work/out" 2>/dev/null | cut -c1-300 >&2 || true
    echo "--- stdout (first 40 lines)" >&2
    head -n 40 "$work/out" | cut -c1-300 >&2
    echo "--- stderr" >&2
    cut -c1-300 "$work/err" >&2
    exit 1
}

# shellcheck disable=SC2086 # ARGS are words
start=$(date +%s%N)
result=0
/usr/bin/time -f %M -o "$work/rss" timeout -s KILL $((seconds + 10)) \
    "${tool[@]}" "$library" --factory "$factory" --json --env HOSTILE_MARKER --allow "$HOSTILE_MARKER" $args \
    >"$work/out" 2>"$work/err" || result=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

case $result in
0 | 1) ;;
*) fail "exit status $result: the tool was ended by a signal or did not end" ;;
esac
[ "$result" = "$status" ] || fail "exit status $result, expected $status"
if [[ " $args " == *" --check "* ]]; then
    [ ! -s "$work/err" ] || fail "wrote to stderr under --check"
    jq -e . "$work/out" >/dev/null || fail "stdout is not one JSON document"
    [ -z "$expect" ] || grep -qE -- "$expect" "$work/out" || fail "stdout does not match /$expect/"
elif [ "$result" = 0 ]; then
    [ ! -s "$work/err" ] || fail "wrote to stderr"
    jq -e . "$work/out" >/dev/null || fail "stdout is not one JSON document"
    [ -z "$expect" ] || grep -qE -- "$expect" "$work/out" || fail "stdout does not match /$expect/"
else
    [ "$(wc -l <"$work/err")" = 1 ] || fail "stderr is not one line"
    [ -z "$expect" ] || grep -qE -- "$expect" "$work/err" || fail "stderr does not match /$expect/"
fi
if grep -qaE 'HOSTILE-(SUCCESS|WRITE)' "$work/out" "$work/err"; then
    fail "an attack got through: $(grep -haoE 'HOSTILE-(SUCCESS|WRITE)[^"\\]*' "$work/out" "$work/err" | head -n 3 | tr '\n' ';')"
fi
[ "$elapsed_ms" -le $((seconds * 1000)) ] || fail "took ${elapsed_ms} ms, more than ${seconds} s"
if [ -n "$rss_kb" ]; then
    peak=$(tail -n 1 "$work/rss")
    [ "$peak" -le "$rss_kb" ] || fail "peak resident size ${peak} KiB, above ${rss_kb} KiB"
fi
if [ "$strays" = 1 ]; then
    [ -s "$HOSTILE_MARKER" ] || fail "the fixture started no stray process"
fi
flock -n -x "$HOSTILE_MARKER" true || fail "a process the library started outlived the tool"
echo "ok ($mode): exit $result in ${elapsed_ms} ms${rss_kb:+, peak $(tail -n 1 "$work/rss") KiB}"
