#!/usr/bin/env bash
# What several places list agrees with the tool's own tables: the man page's
# options with --help's (made from the option table), the documentation's
# rule table with --list-rules (made from the rule table), and the bash
# completion offers both.
#   documented.sh SOURCE_DIR TOOL...
set -euo pipefail
source_dir=$1
shift
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

"$@" --help | sed -nE 's/^ +(-[[:alnum:]], )?(--[a-z-]+).*/\2/p' | sort >"$work/help"
[ "$(wc -l <"$work/help")" -ge 10 ] || fail "--help lists too few options"
# Each option's .TP entry in the man page's OPTIONS section.
sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$source_dir/packaging/handler-inspect.1" |
    grep -A1 '^\.TP' | grep -oE '\\-\\-[a-z\\-]+' | sed 's/\\//g' | sort -u >"$work/man"
diff -u "$work/help" "$work/man" || fail "the man page and --help list different options"

"$@" --list-rules | sed -E 's/^([a-z-]+) +/| `\1` | /; s/$/ |/' >"$work/rules"
grep -E '^\| `[a-z-]+` \| ' "$source_dir/docs/handler-inspect.md" | grep -vF -- '| `-' >"$work/documented"
diff -u "$work/rules" "$work/documented" || fail "docs/handler-inspect.md's rule table is not --list-rules"

# The completion, run as bash runs it.
complete_words() { # WORD...: what the completion offers for the last word
    local COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
    _handler_inspect
    printf '%s\n' "${COMPREPLY[@]}"
}
tool_path=$1
[ $# -eq 1 ] || { echo "ok: documented (the completion is not tried under an emulator)"; exit 0; }
complete() { :; } # the script's own "complete" line needs bash-completion's shell only
# shellcheck source=/dev/null
. "$source_dir/packaging/handler-inspect.bash-completion"
complete_words "$tool_path" -- | sort >"$work/completed"
diff -u "$work/help" "$work/completed" || fail "the completion does not offer every option"
[ "$(complete_words "$tool_path" --rules probe-k)" = "$(printf '%s\n' probe-keeps-others probe-keeps-no-reference)" ] ||
    fail "the completion does not offer the rules"
[ "$(complete_words "$tool_path" --skip-rules loads,expo)" = "loads,exports" ] ||
    fail "the completion does not complete a list of rules"
[ "$(complete_words "$tool_path" --format j)" = "$(printf '%s\n' json junit)" ] &&
    [ "$(complete_words "$tool_path" --format t)" = "$(printf '%s\n' text tap)" ] ||
    fail "the completion does not offer the formats"
[ "$(complete_words "$tool_path" --report j)" = "$(printf '%s\n' json: junit:)" ] ||
    fail "the completion does not offer --report's formats"
echo "ok: the man page, the documentation and the completion agree with the tool"
