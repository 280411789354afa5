#!/usr/bin/env bash
# handler-inspect --check on each handler of the unseen fixture library, in
# text with its JSON report beside it from the same run (--report), against
# the verdict the agent's contract calls for (unseen_verdicts): a line per
# factory with the factory, the right verdict, what the tool said (its
# failing rules, or "all passed") and whether that is right, then the
# counts. A broken handler marked "missed" in the table is one the tool is
# known to pass today: its "all passed" is counted apart, and a mark the
# tool has outgrown is named. Exit 0 when every verdict is
# right or a known miss.
#   unseen_table.sh [--timeout SECONDS] [--only REGEX] [--except REGEX] LIBRARY TOOL...
# NM names the nm that reads LIBRARY (default: nm).
set -euo pipefail
timeout=10
only=
except=
while [ $# -gt 0 ]; do
    case $1 in
    --timeout) timeout=$2 && shift 2 ;;
    --only) only=$2 && shift 2 ;;
    --except) except=$2 && shift 2 ;;
    *) break ;;
    esac
done
if [ $# -lt 2 ]; then
    echo "usage: unseen_table.sh [--timeout SECONDS] [--only REGEX] [--except REGEX] LIBRARY TOOL..." >&2
    exit 2
fi
library=$1
shift
tool=("$@")
table=$(dirname "$0")/unseen_verdicts
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# The table names what the library exports, no more and no less.
${NM:-nm} -D --defined-only "$library" | awk '$3 ~ /^_make_/ { print $3 }' | sort >"$work/exported"
awk '!/^#/ && NF { print $1 }' "$table" | sort >"$work/listed"
awk '!/^#/ && NF && ($2 != "PASS" && $2 != "FAIL" || NF > 2 && $3 != "missed" && $3 !~ /^#/ ||
                    $3 == "missed" && $2 != "FAIL") { print; bad = 1 }
     END { exit bad }' "$table" >&2 ||
    fail "$table: each row is a factory and PASS or FAIL, a FAIL perhaps marked missed"
if ! diff "$work/exported" "$work/listed" >"$work/diff"; then
    sed 's/^/    /' "$work/diff" >&2
    fail "$table and the factories of $library differ (< exported only, > listed only)"
fi

# said KIND STATUS: what the tool said in $work/KIND (text or json), its
# exit STATUS: the failing rules, or "all passed", and the rules skipped
# (but baseline, a SKIP without --baseline); "error: ..." when it judged nothing.
said() {
    local kind=$1 status=$2 failed skipped
    if [ "$kind" = json ]; then
        if ! jq -e . "$work/json" >/dev/null 2>&1; then
            echo "error: the JSON report does not parse"
            return
        fi
        if jq -e 'has("error")' "$work/json" >/dev/null; then
            echo "error: $(jq -r .error "$work/json")"
            return
        fi
        failed=$(jq -r '[.libraries[].rules[] | select(.result == "FAIL") | .rule] | join(",")' "$work/json")
        skipped=$(jq -r '[.libraries[].rules[] | select(.result == "SKIP" and .rule != "baseline")
                          | .rule] | join(",")' "$work/json")
    else
        if [ -s "$work/text.err" ]; then
            echo "error: $(head -n 1 "$work/text.err")"
            return
        fi
        failed=$(sed -n 's/^FAIL \([a-z-]*\):.*/\1/p' "$work/text" | paste -sd, -)
        skipped=$(sed -n 's/^SKIP \([a-z-]*\):.*/\1/p' "$work/text" | grep -vx baseline | paste -sd, - || true)
    fi
    # The exit status agrees with the rules: 1 with a FAIL, 0 without.
    if [ -n "$failed" ] && [ "$status" -ne 1 ] || [ -z "$failed" ] && [ "$status" -ne 0 ]; then
        echo "error: exit status $status with failing rules '$failed'"
        return
    fi
    echo "${failed:-all passed}${skipped:+ (skipped: $skipped)}"
}

rows=0 right=0 known=0 outgrown=0 broken=0 broken_passed=0 correct=0 correct_failed=0 other=0
printf '%-52s %-8s %-5s %s\n' factory expected right "handler-inspect said"
while read -r factory expected mark _; do
    [[ -n $factory && $factory != \#* ]] || continue
    [[ -z $only || $factory =~ $only ]] || continue
    [[ -z $except || ! $factory =~ $except ]] || continue
    text_status=0 json_status=0
    # One run, the JSON report beside the text through --report.
    rm -f "$work/json"
    "${tool[@]}" --check --timeout "$timeout" --factory "$factory" --report "json:$work/json" \
        "$library" >"$work/text" 2>"$work/text.err" || text_status=$?
    json_status=$text_status
    text=$(said text "$text_status")
    json=$(said json "$json_status")
    if [ "$text" != "$json" ]; then
        verdict="text: $text; JSON: $json"
        ok=no
    elif [[ $text == error:* ]]; then
        verdict=$text
        ok=no
    else
        verdict=$text
        [[ $text == "all passed"* ]] && got=PASS || got=FAIL
        [ "$got" = "$expected" ] && ok=yes || ok=no
    fi
    rows=$((rows + 1))
    if [ "$mark" = missed ] && [ "$ok" = yes ]; then
        right=$((right + 1)) outgrown=$((outgrown + 1))
        ok="yes (drop the mark missed)"
    elif [ "$mark" = missed ] && [[ $verdict == "all passed"* ]]; then
        known=$((known + 1))
        ok=known
    elif [ "$ok" = yes ]; then
        right=$((right + 1))
    elif [ "$expected" = FAIL ] && [[ $verdict == "all passed"* ]]; then
        broken_passed=$((broken_passed + 1))
    elif [ "$expected" = PASS ] && [[ $verdict != error:* && $verdict != text:* ]]; then
        correct_failed=$((correct_failed + 1))
    else
        other=$((other + 1))
    fi
    [ "$expected" = FAIL ] && broken=$((broken + 1)) || correct=$((correct + 1))
    printf '%-52s %-8s %-5s %s\n' "$factory" "$expected" "$ok" "$verdict"
done <"$table"

echo "$rows factories: $right right, $known known misses, $((rows - right - known)) wrong;" \
    "$broken_passed of $broken broken handlers passed every rule unexpectedly;" \
    "$correct_failed of $correct correct handlers failed a rule;" \
    "$other errors or text and JSON disagreeing;" \
    "$outgrown marks missed outgrown"
[ $((right + known)) -eq "$rows" ]
