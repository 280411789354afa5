#!/usr/bin/env bash
# handler-inspect's verdicts on handlers that crash or hang: each names the
# signal, its cause and the place of the fault (function and file:line with
# debug information, module+offset without), in every format; a hang names
# where it was stuck; a crash that stops several rules is told once; and the
# command a FAIL gives reruns that rule alone, to the same verdict.
#   verdicts.sh LIBRARY STRIPPED DEBUG_DIR SOURCE TOOL...
# VERDICTS_EMULATED=yes: TOOL runs under an emulator, whose core files this
# machine's gdb cannot read. VERDICTS_HANG_STACKS=no: leave the hangs out.
set -euo pipefail

library=$1
stripped=$2
debug_dir=$3
source=$4
shift 4
tool=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    [ ! -f "$work/out" ] || { echo "--- stdout" >&2; cat "$work/out" >&2; }
    exit 1
}

# The line of the source that carries a fault's marker comment.
line_of() {
    grep -n -- "fault: $1" "$source" | cut -d: -f1
}

# check NAME LIBRARY FACTORY RULE FAIL_LINE_REGEX [ENV...]: the rule's FAIL
# line matches, and its rerun line runs the rule alone to the same FAIL line.
# The tool gets the options in the array options too.
options=()
check() {
    local name=$1 lib=$2 factory=$3 rule=$4 want=$5
    shift 5
    local status=0
    env "$@" "${tool[@]}" --check "${options[@]}" --rules "$rule" --factory "$factory" "$lib" \
        >"$work/out" 2>&1 ||
        status=$?
    [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1"
    local verdict
    verdict=$(grep "^FAIL $rule: " "$work/out") || fail "$name: no FAIL $rule"
    [[ $verdict =~ $want ]] || fail "$name: '$verdict' does not match /$want/"
    grep -qE '^ +#0 ' "$work/out" || fail "$name: no frames under the verdict"
    local rerun
    rerun=$(sed -n 's/^    rerun: handler-inspect //p' "$work/out")
    [ -n "$rerun" ] || fail "$name: no rerun command"
    local again
    # The command as a shell reads it: its quoting is the tool's.
    again=$(eval "env ${*@Q} ${tool[*]@Q} $rerun" 2>&1 | grep "^FAIL ") || true
    [ "$again" = "$verdict" ] || fail "$name: the rerun says '$again', not '$verdict'"
}

null_read=$(line_of "null read in the probe")
abort_line=$(line_of "abort in get_state")
thread_line=$(line_of "null read on a second thread")
segv="the library crashed with SIGSEGV during probe_instances: address 0x0 not mapped"

check "null read, with debug information" "$library" _make_Crash_Null_Read probe \
    "^FAIL probe: $segv, in .*Null_Read_Handler::probe_instances at crashing_handlers.cpp:$null_read\$"
check "abort, with debug information" "$library" _make_Crash_Abort get-state \
    "^FAIL get-state: the library crashed with SIGABRT during get_state: .*, in .*Abort_Handler::get_state at crashing_handlers.cpp:$abort_line, in abort"
check "a crash on the handler's own thread" "$library" _make_Crash_Second_Thread probe \
    "^FAIL probe: $segv, in .*read_nothing at crashing_handlers.cpp:$thread_line\$"
check "null read, stripped" "$stripped" _make_Crash_Null_Read probe \
    "^FAIL probe: $segv, in libcrashing_handlers_stripped.so\+0x[0-9a-f]+\$"
check "null read, stripped, with a separate debug file" "$stripped" _make_Crash_Null_Read probe \
    "^FAIL probe: $segv, in .*Null_Read_Handler::probe_instances at crashing_handlers.cpp:$null_read\$" \
    HANDLER_INSPECT_DEBUG_DIRS="$debug_dir"

# An exception that leaves probe_instances: where it was thrown.
throw_line=$(line_of "escaping exception")
check "an escaping exception" "$library" _make_Crash_Exception probe \
    "^FAIL probe: probe_instances threw .*Inventory_Error: the inventory is not reachable: thrown in .*Throwing_Handler::probe_instances at crashing_handlers.cpp:$throw_line, in __cxa_throw\$"

# (Not where a blocked thread cannot answer: VERDICTS_HANG_STACKS=no.)
hang_line=$(line_of "hang on a lock")
if [ "${VERDICTS_HANG_STACKS:-yes}" != no ]; then
    # A hang: where the rule's calls were stuck when time ran out (3 s: time
    # enough to reach the call on a busy machine), and the thread of the
    # library's that holds what they wait for.
    holder_line=$(line_of "the thread that holds the lock")
    options=(--timeout 3)
    check "a hang on a lock" "$library" _make_Crash_Hang probe \
        "^FAIL probe: timed out during probe_instances; the process was killed: stuck in .*Hanging_Handler::probe_instances at crashing_handlers.cpp:$hang_line, in pthread_mutex_lock"
    grep -q "^      #[0-9]* .*hold_inventory at .*crashing_handlers.cpp:$holder_line " "$work/out" ||
        fail "the hang does not show the thread that holds the lock"
    check "a hang on a lock, under the fallback containment" "$library" _make_Crash_Hang probe \
        "^FAIL probe: timed out during probe_instances; the process was killed: stuck in .*Hanging_Handler::probe_instances at crashing_handlers.cpp:$hang_line, in pthread_mutex_lock" \
        HANDLER_INSPECT_CONTAINMENT=fallback
    "${tool[@]}" --check --timeout 3 --factory _make_Crash_Hang --rules probe --format json "$library" \
        >"$work/out" || true
    jq -e --argjson line "$hang_line" '.libraries[0].faults[0] | .kind == "hang" and .signal == null
        and ([.threads[0].frames[] | select(.in_library and (.file // "" | endswith("crashing_handlers.cpp")))][0]
            | .line == $line)' "$work/out" \
        >/dev/null || fail "the JSON report does not carry the hang"
fi
options=()

# Plain inspection's one error line says where too.
for row in "_make_Crash_Exception|probe_instances threw .*Inventory_Error: the inventory is not reachable: thrown in .*Throwing_Handler::probe_instances at crashing_handlers.cpp:$throw_line" \
    "_make_Crash_Null_Read|the library crashed with SIGSEGV during probe_instances: address 0x0 not mapped, in .*Null_Read_Handler::probe_instances at crashing_handlers.cpp:$null_read" \
    "_make_Crash_Hang|timed out during probe_instances; the process was killed: stuck in .*Hanging_Handler::probe_instances at crashing_handlers.cpp:$hang_line, in pthread_mutex_lock"; do
    factory=${row%%|*} want=${row#*|}
    [ "${VERDICTS_HANG_STACKS:-yes}" != no ] || [ "$factory" != _make_Crash_Hang ] || continue
    "${tool[@]}" --timeout 3 --factory "$factory" "$library" >"$work/out" 2>&1 && fail "$factory: exit status 0"
    grep -qE "^handler-inspect: ($library: )?$want" "$work/out" ||
        fail "the inspection of $factory does not say where: $(head -c 500 "$work/out")"
done

# Paths a shell would misread unquoted, and bytes a line cannot show.
for name in "it's a \$lib (copy).so" "two"$'\n'"lines"$'\x01'".so"; do
    cp "$library" "$work/$name"
    check "null read, in a library named '$name'" "$work/$name" _make_Crash_Null_Read probe \
        "^FAIL probe: $segv, in .*Null_Read_Handler::probe_instances at crashing_handlers.cpp:$null_read\$"
done

# The options a verdict depends on come along: the baseline and the time-out.
"${tool[@]}" --check --rules baseline --timeout 2.5 --baseline glibc=2.17,cxxabi=1.3 \
    --factory _make_Crash_Abort "$library" >"$work/out" || true
grep -qx "    rerun: handler-inspect --check --rules baseline --factory _make_Crash_Abort --timeout 2.5 --baseline cxxabi=1.3,glibc=2.17 -- $library" \
    "$work/out" || fail "the rerun command of baseline lacks its options"

# One crash, many rules: told once, the other verdicts point to it.
status=0
"${tool[@]}" --check --factory _make_Crash_Null_Read "$library" >"$work/out" || status=$?
[ "$status" -eq 1 ] || fail "a full check: exit status $status"
[ "$(grep -c '^    #0 ' "$work/out")" -eq 1 ] || fail "the crash is told more than once"
first=$(grep -m1 '^FAIL' "$work/out" | sed 's/^FAIL \([a-z-]*\):.*/\1/')
pointing=$(grep -c "^FAIL .*; the same crash as under $first\$" "$work/out") || true
failed=$(grep -c '^FAIL ' "$work/out")
[ "$pointing" -eq $((failed - 1)) ] || fail "$pointing of $((failed - 1)) later FAILs point to $first"
[ "$(grep -c '^    rerun: ' "$work/out")" -eq "$failed" ] || fail "a FAIL without its rerun command"

# --core: each crashed rule's core, named after it, opens in gdb at the
# faulting frame; where it cannot be kept, the verdict says why.
mkdir "$work/cores"
"${tool[@]}" --check --core "$work/cores" --factory _make_Crash_Null_Read --rules probe,logon \
    "$library" >"$work/out" || true
core="$work/cores/libcrashing_handlers.so._make_Crash_Null_Read.probe.core"
grep -qx "    core: $core" "$work/out" || fail "the core file is not named under the FAIL"
[ "$(ls "$work/cores")" = "$(basename "$core")" ] || fail "cores of other rules: $(ls "$work/cores")"
if [ "${VERDICTS_EMULATED:-no}" = yes ]; then
    echo "SKIP: the core in gdb: this machine's gdb does not read the emulated machine's core"
elif command -v gdb >/dev/null; then
    gdb -batch -ex bt "${tool[-1]}" "$core" 2>/dev/null >"$work/gdb" || true
    grep -qE "^#0 .*Null_Read_Handler::probe_instances .*crashing_handlers.cpp:$null_read\$" "$work/gdb" ||
        fail "gdb does not open the core at the faulting frame: $(head -c 2000 "$work/gdb")"
fi
"${tool[@]}" --check --core "$work/none" --factory _make_Crash_Null_Read --rules probe "$library" \
    >"$work/out" || true
grep -qE "^    core: none kept: cannot create $work/none/.*: No such file or directory\$" "$work/out" ||
    fail "a core that cannot be kept is not said"

# The same as data and as CI servers read it.
"${tool[@]}" --check --factory _make_Crash_Null_Read --rules probe,get-state --format json "$library" \
    >"$work/out" || true
jq -e --argjson line "$null_read" '.schema == 3 and
    (.libraries[0] | .faults | length) == 1 and
    (.libraries[0].faults[0] | .kind == "crash" and .signal == "SIGSEGV" and .cause == "address 0x0 not mapped"
        and (.threads[0].frames[0] | (.file | endswith("crashing_handlers.cpp"))
            and .line == $line and .in_library and (.module | endswith("libcrashing_handlers.so"))))
    and ([.libraries[0].rules[] | select(.result == "FAIL") | .fault] == [0, 0])
    and ([.libraries[0].rules[] | .rerun | select(. != null)] | length) == 2' "$work/out" \
    >/dev/null || fail "the JSON report does not carry the fault"
"${tool[@]}" --check --factory _make_Crash_Null_Read --rules probe,get-state --format junit "$library" \
    >"$work/out" || true
grep -q "^#0 .*Null_Read_Handler::probe_instances at .*crashing_handlers.cpp:$null_read" "$work/out" ||
    fail "the JUnit failure does not carry the frames"
grep -q '^rerun: handler-inspect --check --rules get-state ' "$work/out" ||
    fail "the JUnit failure does not carry the rerun command"
"${tool[@]}" --check --factory _make_Crash_Null_Read --rules probe --format tap "$library" \
    >"$work/out" || true
for want in '^      frames:$' '^        - "#0 .*probe_instances' \
    '^      rerun: "handler-inspect --check --rules probe '; do
    grep -q "$want" "$work/out" || fail "the TAP diagnostics lack /$want/"
done
echo "every crash is told where, once, and reruns alike"
