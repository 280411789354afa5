#!/usr/bin/env bash
# --check on folders: searched recursively in sorted order, other files
# skipped and counted, a factory per exported _make_* function, the same
# bytes whatever -j, and paths that go bad reported without losing the rest.
#   folders.sh PLUGIN FIXTURE NO_FACTORY_LIBRARY TOOL...
set -euo pipefail
plugin=$1 fixture=$2 no_factory=$3
shift 3
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

mkdir -p "$work/good/b" "$work/good/a/deeper" "$work/bad"
cp "$plugin" "$work/good/b/plugin.so"
cp "$plugin" "$work/good/a/deeper/plugin.so"
cp "$plugin" "$work/good/c.so"
echo "not a library" >"$work/good/README"
cp "${@: -1}" "$work/good/a/program" # a position-independent program: the tool itself
ln -s .. "$work/good/b/loop" # a link to a folder is not followed: it would lead in a circle

# Sorted, recursive, with the skipped files counted; every rule passes.
status=0
"$@" --check --baseline glibc=99 "$work/good" >"$work/good.txt" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/good.txt" "$work/err" >&2; fail "a folder of good libraries: exit $status"; }
[ ! -s "$work/err" ] || fail "a passing run wrote to stderr"
grep '^== ' "$work/good.txt" >"$work/order"
diff -u - "$work/order" <<ORDER || fail "the libraries are not in sorted order"
== $work/good/a/deeper/plugin.so (_make_Nutanix_Instance_Handler)
== $work/good/b/plugin.so (_make_Nutanix_Instance_Handler)
== $work/good/c.so (_make_Nutanix_Instance_Handler)
ORDER
grep -qx 'Skipped 2 files in folders that are not ELF shared objects' "$work/good.txt" ||
    fail "the skipped files are not counted"
rules=$("$@" --list-rules | wc -l)
grep -qx "$((3 * rules)) passed, 0 failed" "$work/good.txt" || fail "the counts are not 3 libraries' $rules rules"

# The same bytes whatever the number of children at a time, in every format
# (the text on stdout, the others through --report from the same run).
for jobs in one:1 four:4; do
    "$@" --check -j "${jobs#*:}" "$work/good" "$fixture" --rules loads,exports,factory,logon \
        --report "json:$work/${jobs%:*}.json" --report "junit:$work/${jobs%:*}.junit" \
        --report "tap:$work/${jobs%:*}.tap" >"$work/${jobs%:*}.text" 2>&1 || true
done
for format in text json junit tap; do
    cmp -s "$work/one.$format" "$work/four.$format" || {
        diff -u "$work/one.$format" "$work/four.$format" | head -n 20 >&2
        fail "-j 1 and -j 4 differ in $format"
    }
done

# Factory discovery: each exported _make_* function of the fixture on its own.
factories=$(grep -c '^== .*misbehaving_handlers.so (_make_' "$work/one.text")
[ "$factories" -ge 25 ] || fail "the fixture's factories were not each checked ($factories)"
grep -q "^== .*misbehaving_handlers.so (_make_Proper_Handler)$" "$work/one.text" ||
    fail "the fixture's proper handler was not checked"

# Bad paths: a library without a factory, a dangling link, a named file that
# is not a library and one that does not exist; each is a FAIL of its own,
# and the libraries around them are still checked.
cp "$no_factory" "$work/bad/no_factory.so"
ln -s "$work/gone.so" "$work/bad/dangling.so"
status=0
"$@" --check "$work/bad" "$work/good/README" "$work/vanished.so" "$work/good/c.so" \
    >"$work/bad.txt" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "bad paths: exit $status, expected 1"
[ ! -s "$work/err" ] || fail "bad paths: the failures went to stderr, not into the report"
while read -r pattern; do
    grep -qE -- "$pattern" "$work/bad.txt" || { cat "$work/bad.txt" >&2; fail "no line /$pattern/"; }
done <<'LINES'
^FAIL loads: a dangling symbolic link$
^FAIL loads: no factory: the library exports no function named _make_\*$
^SKIP probe: the library has no factory$
^FAIL loads: not an ELF file
^FAIL loads: No such file or directory$
^== .*/good/c.so \(_make_Nutanix_Instance_Handler\)$
^PASS unload-safe$
LINES

# Plain inspection does not search a folder: it is the one-line error.
status=0
"$@" "$work/good" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] && grep -qx "handler-inspect: $work/good: a directory, not a library file" "$work/err" ||
    fail "plain inspection of a folder: exit $status: $(cat "$work/err")"
echo "ok: folders, factories, -j and bad paths"
