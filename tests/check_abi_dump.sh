#!/usr/bin/env bash
# Checks that an ABI dump of the plug-in holds what the guard compares: the
# agent's Instance_Handler as a complete class with its virtual operations in
# the agent's slot order, Instance with its fields in order, and the JSON
# value with its kinds. A dump that holds only the factory's signature, or
# layouts other than the agent's, guards nothing.
#   check_abi_dump.sh DUMP
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "FAIL: $1: $2" >&2
    exit 1
}
dump=$1
view=$(python3 scripts/abi_layout.py "$dump") || fail "$dump" "not a dump of the framework's layouts"
expect() { # EXTENDED-REGEX of a whole line of the view
    grep -qxE "$1" <<<"$view" || fail "$dump" "no line matches '$1'"
}
expect_numbered() { # FIRST PATTERN NAME...: PATTERN with #N and #NAME
    local number=$1 pattern=$2 name line
    shift 2
    for name in "$@"; do
        line=${pattern//#NAME/$name}
        expect "${line//#N/$number}"
        number=$((number + 1))
    done
}

# Slots 0 and 1 are the virtual destructor's (complete and deleting).
expect 'Instance_Handler: virtual slot -?[0-9]+: void ~Instance_Handler\(\)'
expect_numbered 2 'Instance_Handler: virtual slot #N: .* #NAME\(.*\)' \
    init fini probe_instances get_state get_states logon logoff update_options
expect 'Instance_Handler: size [1-9][0-9]* bits'

fields=$(sed -n 's/^Instance: field \([a-z_]*\) at bit .*/\1/p' <<<"$view" | tr '\n' ' ')
[ "$fields" = "type name uuid options logon_options " ] ||
    fail "$dump" "Instance's fields are '$fields', not type name uuid options logon_options"
expect 'Instance: field options at bit [0-9]+: Instance::options_type'

expect 'json_spirit::Value: size [1-9][0-9]* bits'
expect 'json_spirit::Value: field .*'
expect_numbered 0 'json_spirit::Value_type: #NAME = #N' \
    obj_type array_type str_type secure_str_type bool_type int_type real_type null_type
echo "ok: $dump holds Instance_Handler, Instance and json_spirit::Value"
