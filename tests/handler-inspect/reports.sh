#!/usr/bin/env bash
# Every format of --check, read by a real consumer: JUnit XML validated by
# xmllint against junit.xsd, TAP 14 by tap_check.pl (TAP::Parser), JSON by
# jq; with --strict, --output and the library's output.
#   reports.sh HERE PLUGIN FIXTURE TOOL...
set -euo pipefail
here=$1 plugin=$2 fixture=$3
shift 3
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# run NAME STATUS ARGS...: the tool's report in $work/NAME, its exit STATUS.
run() {
    local name=$1 want=$2 status=0
    shift 2
    "${tool[@]}" "$@" >"$work/$name" 2>"$work/$name.err" || status=$?
    [ "$status" -eq "$want" ] || { cat "$work/$name" "$work/$name.err" >&2; fail "$name: exit $status, expected $want"; }
    [ ! -s "$work/$name.err" ] || fail "$name: wrote to stderr"
}
tool=("$@")
rules=$("${tool[@]}" --list-rules | wc -l) # the counts follow the rule table
broken=(--factory _make_Breaks_Get_State)   # one FAIL
chatty=(--factory _make_Chatty_Handler)     # output in every rule that probes

# Each run writes its further formats with --report: the same run, the
# children once. (--output's report below must be the same bytes as
# --report's.)
run report.txt 0 --check --report "junit:$work/junit.xml" --report "json:$work/report.json" "$plugin"
run fail.txt 1 --check --report "junit:$work/junit_fail.xml" --report "tap:$work/fail.tap" \
    "$fixture" "${broken[@]}"
grep -qx 'FAIL get-state: .*kept the string.*' "$work/fail.txt" || fail "the text report of --report's run lacks the FAIL"

# JUnit: a testsuite per library and factory, a testcase per rule.
run junit_chatty.xml 0 --check --format junit "$fixture" "${chatty[@]}"
for report in junit.xml junit_fail.xml junit_chatty.xml; do
    xmllint --noout --schema "$here/junit.xsd" "$work/$report" 2>"$work/xmllint.err" ||
        { cat "$work/xmllint.err" >&2; fail "$report is not valid JUnit"; }
done
[ "$(xmllint --xpath 'count(//testsuite)' "$work/junit.xml")" -eq 1 ] || fail "not one testsuite"
[ "$(xmllint --xpath 'count(//testcase)' "$work/junit.xml")" -eq "$rules" ] || fail "not a testcase per rule"
[ "$(xmllint --xpath 'count(//testcase[@name="baseline"]/skipped)' "$work/junit.xml")" -eq 1 ] ||
    fail "the SKIP is not <skipped>"
# (Read whole before grep: grep -q would close the pipe early.)
value() { xmllint --xpath "string($1)" "$2"; }
[[ $(value '//testcase[@name="get-state"]/failure/@message' "$work/junit_fail.xml") == *"kept the string"* ]] ||
    fail "the FAIL's reason is not the failure message"
[ -n "$(value '//property[@name="containment"]/@value' "$work/junit.xml")" ] || fail "no containment property"
[[ $(value '//testcase[@name="probe"]/system-out' "$work/junit_chatty.xml") == *"chatter on stdout"* ]] ||
    fail "the library's output is not in <system-out>"

# TAP 14: a subtest per library and factory.
run report.tap 0 --check --format tap "$plugin" "$plugin"
for report in report.tap fail.tap; do
    perl "$here/tap_check.pl" "$work/$report" || fail "$report is not valid TAP"
done
grep -qE '^    ok [0-9]+ - baseline # SKIP ' "$work/report.tap" || fail "the SKIP is not # SKIP"
grep -qE '^    not ok [0-9]+ - get-state$' "$work/fail.tap" || fail "the FAIL is not 'not ok'"
grep -qx 'not ok 1 - .*(_make_Breaks_Get_State)' "$work/fail.tap" || fail "the subtest did not fail"

# JSON: one document, with its schema and the tool's version.
jq -e --argjson rules "$rules" '.schema == 3 and .tool == "handler-inspect"
    and (.version | test("^[0-9]+\\.[0-9]+\\.[0-9]+$"))
    and (.containment | type == "string") and .strict == false and .passes == true
    and (.libraries | length == 1) and (.libraries[0].rules | length == $rules)
    and .libraries[0].type == "nutanix" and (.libraries[0].needs.GLIBC | startswith("GLIBC_"))
    and ([.libraries[0].rules[] | select(.result == "SKIP")] | length == 1)
    and .passed == $rules - 1 and .failed == 0 and .skipped == 1' "$work/report.json" >/dev/null ||
    fail "the JSON report lacks a member or has a wrong one"

# --strict: a SKIP fails the run, in the exit status, JUnit and TAP, and the
# closing line says so; a run that names its baseline has no SKIP and passes.
run strict.txt 1 --check --strict --report "junit:$work/strict.xml" --report "tap:$work/strict.tap" \
    --report "json:$work/strict_json" "$plugin"
grep -qx "$((rules - 1)) passed, 0 failed, 1 skipped (--strict: a skip fails the run)" "$work/strict.txt" ||
    fail "the closing line does not say that --strict failed the run"
xmllint --noout --schema "$here/junit.xsd" "$work/strict.xml" 2>/dev/null || fail "strict JUnit is not valid"
[ "$(xmllint --xpath 'count(//testcase[@name="baseline"]/failure)' "$work/strict.xml")" -eq 1 ] ||
    fail "under --strict the SKIP is not a <failure>"
perl "$here/tap_check.pl" "$work/strict.tap" >/dev/null || fail "strict TAP is not valid"
grep -qE '^    not ok [0-9]+ - baseline' "$work/strict.tap" || fail "under --strict the SKIP is not 'not ok'"
jq -e '.strict == true and .passes == false' "$work/strict_json" >/dev/null || fail "strict JSON passes"
run strict_baseline.txt 0 --check --strict --baseline glibc=99,glibcxx=99,cxxabi=99 "$plugin"

# --output: the report in the file, written whole; the closing line on stdout.
echo "an earlier report" >"$work/kept.xml"
run to_file.out 0 --check --format junit --output "$work/kept.xml" "$plugin"
[ "$(cat "$work/to_file.out")" = "$((rules - 1)) passed, 0 failed, 1 skipped" ] ||
    fail "--output: stdout is not the closing line"
cmp -s "$work/kept.xml" "$work/junit.xml" || fail "--output and --report wrote different reports"
[ -z "$(find "$work" -name 'kept.xml.*')" ] || fail "--output left a temporary file"

# --output while children run: the file has no name a library could find
# until the last child has ended, and a link put at its path meanwhile is
# replaced, not followed.
echo "a secret" >"$work/secret"
"${tool[@]}" --check --json --timeout 2 --rules probe --output "$work/late.json" "$fixture" \
    --factory _make_Hanging_Handler >"$work/late.out" 2>&1 &
late=$!
ln -s secret "$work/late.json"
while kill -0 "$late" 2>/dev/null; do
    [ -z "$(find "$work" -name 'late.json.*')" ] || fail "--output: the file has a name while children run"
    sleep 0.1
done
wait "$late" || true
[ ! -L "$work/late.json" ] && jq -e '.libraries[0].rules[0].result == "FAIL"' "$work/late.json" >/dev/null ||
    fail "--output: the report is not in place of the link"
[ "$(cat "$work/secret")" = "a secret" ] || fail "--output: the report was written through a link"

# Strings a library chose: its file's name, its type name, its record, what
# it prints and its exception's message hold what XML 1.0 or YAML may not
# (U+FFFE, U+FFFF, C0 controls, DEL, a lone surrogate's bytes, C1 controls,
# markup). Every report stays valid in its format and keeps what it may.
strange=$work/$'strange \x01\x0b\xef\xbf\xbe\xef\xbf\xbf\xed\xa0\x80\xc2\x85\x7f <&"\x27]]>.so'
cp "$fixture" "$strange"
strange_factory=(--factory _make_Strange_Strings_Handler)
run strange.xml 1 --check --format junit "$strange" "${strange_factory[@]}"
xmllint --noout --schema "$here/junit.xsd" "$work/strange.xml" 2>"$work/xmllint.err" ||
    { cat "$work/xmllint.err" >&2; fail "strange strings: not valid JUnit"; }
[[ $(value '//property[@name="type"]/@value' "$work/strange.xml") == *'\ufffe \uffff \x01\x0b'* ]] ||
    fail "strange strings: the type name is not in the JUnit report, escaped"
[[ $(value '//property[@name="library"]/@value' "$work/strange.xml") == *'<&"'* ]] ||
    fail "strange strings: the library's name is not in the JUnit report"
# Without sequences, whose 100,000 calls fill the 64 KiB of output that
# --show-output keeps: Perl's TAP::Parser (prove) reads no quoted scalar of
# that length, escaped.
run strange.tap 1 --check --format tap --show-output --skip-rules sequences "$strange" \
    "${strange_factory[@]}"
perl "$here/tap_check.pl" "$work/strange.tap" >/dev/null || fail "strange strings: not valid TAP"
# Each YAML block of the TAP report, read by a YAML parser.
python3 - "$work/strange.tap" <<'PY' || fail "strange strings: a YAML block of the TAP report does not parse"
import sys, yaml
blocks, block = [], None
with open(sys.argv[1], encoding="utf-8") as report:
    for line in report.read().split("\n"):
        if line.strip() == "---":
            block = []
        elif line.strip() == "..." and block is not None:
            blocks.append(yaml.safe_load("\n".join(block)))
            block = None
        elif block is not None:
            block.append(line)
texts = [str(value) for found in blocks for value in found.values()]
assert blocks and any("\ufffe \uffff" in text for text in texts), texts
PY
# Plain inspection fails too (get_state throws), with its error in the JSON.
for form in "--check --json" "--json"; do
    status=0
    # shellcheck disable=SC2086 # the form is two words or one
    "${tool[@]}" $form "$strange" "${strange_factory[@]}" >"$work/strange.json" 2>/dev/null || status=$?
    [ "$status" -eq 1 ] || fail "strange strings: $form: exit $status, expected 1"
    jq -e '[.. | strings | select(contains("\ufffe \uffff"))] | length > 0' "$work/strange.json" >/dev/null ||
        fail "strange strings: $form is not JSON or lost the strings"
done

# Plain inspection writes --report's formats too: its JSON is --json's.
run plain.txt 0 "$plugin" --report "json:$work/plain.json"
run plain_stdout.json 0 --json "$plugin"
cmp -s "$work/plain.json" "$work/plain_stdout.json" || fail "plain inspection: --report json is not --json"
grep -qE '^Library: +' "$work/plain.txt" || fail "plain inspection: no text beside --report"

# --show-output: each rule's output under its verdict, indented, control
# characters escaped and line breaks kept; text without it shows none.
run shown.txt 0 --check --show-output --rules probe "$fixture" "${chatty[@]}"
grep -qx '    | chatter on stdout {"not": "json"' "$work/shown.txt" || fail "--show-output: no output line"
grep -qx '    | (cut: the library printed more)' "$work/shown.txt" || fail "--show-output: the cut is not told"
run unshown.txt 0 --check --rules probe "$fixture" "${chatty[@]}"
! grep -q 'chatter' "$work/unshown.txt" || fail "the output was shown without --show-output"
echo "ok: JUnit, TAP and JSON reports, strange strings, --strict, --output and --show-output"
