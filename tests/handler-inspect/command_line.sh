#!/usr/bin/env bash
# The command line, case by case: a wrong one is one line naming what is
# wrong, then the "Try" line, and exit 2; --version, --help anywhere and --
# behave as in any GNU tool.
#   command_line.sh PLUGIN TOOL...
set -euo pipefail
plugin=$1
shift
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# expect STATUS FIRST_LINE_REGEX ARGS...: stdout (status 0) or stderr's
# first line (status 2) matches, and a status 2 ends with the Try line.
expect() {
    local want=$1 pattern=$2 status=0
    shift 2
    "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
    local stream=$work/out
    [ "$want" -eq 0 ] || stream=$work/err
    if [ "$status" -ne "$want" ] || ! [[ $(head -n 1 "$stream") =~ $pattern ]]; then
        echo "FAIL: ${*:2}: exit $status, expected $want and /$pattern/" >&2
        cat "$work/out" "$work/err" >&2
        failures=$((failures + 1))
    elif [ "$want" -eq 2 ] && { [ "$(wc -l <"$work/err")" -ne 2 ] ||
        [ "$(tail -n 1 "$work/err")" != "Try 'handler-inspect --help'." ] || [ -s "$work/out" ]; }; then
        echo "FAIL: ${*:2}: not one line and the Try line on stderr alone" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    fi
}

# Wrong command lines; each row's comment says what it catches.
expect 2 "^handler-inspect: unknown option '--bogus'$" "$@" --bogus "$plugin"
expect 2 "^handler-inspect: unknown option '-q'$" "$@" -q "$plugin"
expect 2 "^handler-inspect: ambiguous option '--s' \(--skip-rules, --strict, --show-output, --seed, --soak\)$" "$@" --s "$plugin"
expect 2 "^handler-inspect: --check takes no value$" "$@" --check=yes "$plugin"
expect 2 "^handler-inspect: --timeout wants a number of seconds above 0, not '0'$" "$@" --timeout 0 "$plugin"
expect 2 "^handler-inspect: --timeout wants a number of seconds above 0, not 'nan'$" "$@" --timeout=nan "$plugin" # not finite
expect 2 "^handler-inspect: --timeout wants a number of seconds of at most 86400, not '1e9'$" "$@" --timeout 1e9 "$plugin"
expect 2 "^handler-inspect: --timeout wants SECONDS$" "$@" "$plugin" --timeout # the value is missing
expect 2 "^handler-inspect: --factory wants NAME$" "$@" "$plugin" --factory
expect 2 "^handler-inspect: --factory wants a NAME, not ''$" "$@" "$plugin" --factory=
expect 2 "^handler-inspect: --jobs wants a whole number from 1 to 256, not '0'$" "$@" -j0 --check "$plugin"
expect 2 "^handler-inspect: --jobs wants a whole number from 1 to 256, not '2x'$" "$@" --jobs=2x --check "$plugin"
expect 2 "^handler-inspect: --format wants text, json, junit or tap, not 'xml'$" "$@" --format xml "$plugin"
expect 2 "^handler-inspect: --format junit and tap need --check$" "$@" --format junit "$plugin"
expect 2 "^handler-inspect: unknown rule 'probes' in --rules \(--list-rules lists them\)$" "$@" --check --rules probe,probes "$plugin"
expect 2 "^handler-inspect: unknown rule 'nope' in --skip-rules " "$@" --check --skip-rules nope "$plugin"
expect 2 "^handler-inspect: --rules wants rule names separated by commas, not 'probe,'$" "$@" --check --rules probe, "$plugin"
expect 2 "^handler-inspect: --rules and --skip-rules leave no rule to run$" "$@" --check --rules probe --skip-rules probe "$plugin"
expect 2 "^handler-inspect: --rules needs --check$" "$@" --rules probe "$plugin"
expect 2 "^handler-inspect: --memcheck needs --check$" "$@" --memcheck "$plugin"
expect 2 "^handler-inspect: --baseline wants glibc=VERSION\[,glibcxx=VERSION\]\[,cxxabi=VERSION\], not 'glibc=2.x'$" "$@" --check --baseline glibc=2.x "$plugin"
expect 2 "^handler-inspect: --baseline wants .*, not 'libc=2.17'$" "$@" --check --baseline libc=2.17 "$plugin" # an unknown family
expect 2 "^handler-inspect: --baseline wants .*, not 'glibc=2.17,glibc=2.28'$" "$@" --check --baseline glibc=2.17,glibc=2.28 "$plugin"
expect 2 "^handler-inspect: no PATH to a library or a folder of libraries$" "$@"
expect 2 "^handler-inspect: no PATH to a library or a folder of libraries$" "$@" --check --
expect 2 "^handler-inspect: an empty PATH$" "$@" ""
expect 2 "^handler-inspect: unknown option '--bogus'$" "$@" --bogus --timeout 0 # the first of two wrongs

# What works as in any GNU tool.
expect 0 "^handler-inspect [0-9]+\.[0-9]+\.[0-9]+$" "$@" --version
expect 0 "^handler-inspect [0-9]+\.[0-9]+\.[0-9]+$" "$@" -V --bogus # --version wins over a wrong option
expect 0 "^Usage: handler-inspect \[OPTION\]\.\.\. PATH\.\.\.$" "$@" "$plugin" --help # --help anywhere
expect 0 "^Usage: handler-inspect" "$@" --timeout 0 -h
expect 0 "^== .*libnutanix_instance_handler.so \(_make_Nutanix_Instance_Handler\)$" "$@" "$plugin" --check # an option after the path
expect 0 "^== " "$@" --check --timeout=5 --jobs 1 --factory=_make_Nutanix_Instance_Handler "$plugin" # --opt=value and --opt value
expect 0 "^loads +the library loads" "$@" --list-rules
expect 0 "^probe +probe_instances returns 0" "$@" -c --list-rules --rules probe

# -- ends the options: a library whose name begins with '-'.
cp "$plugin" "$work/-plugin.so"
expect 0 "^== .*-plugin.so \(_make_Nutanix_Instance_Handler\)$" "$@" --check -- "$work/-plugin.so"
(cd "$work" && expect 0 "^Library: +-plugin.so$" "$@" -- -plugin.so && [ "$failures" -eq 0 ]) ||
    failures=$((failures + 1))
expect 2 "^handler-inspect: unknown option '-p'$" "$@" "$work/x" -plugin.so # without --, it is an option

[ "$failures" -eq 0 ] || { echo "command_line: $failures cases failed" >&2; exit 1; }
echo "ok: every case of the command line"
