#!/usr/bin/env bash
# The tool's dynamic symbol table offers a library the framework,
# operator new/delete and the time functions alone (the out-of-memory rules
# count through the one, sequences moves the clock through the others):
#   check_exports.sh NM TOOL [built-in|linked]
# Every symbol the tool defines itself (one without a version: a versioned
# one is a library's, copied in) must be one of those, and the framework's
# constructor and operator new must be there. The linker also exports a weak
# template of the standard library that libstdc++ instantiates too, so that
# both use one copy: those are the runtime's, not the tool's. Where the
# framework is a library the tool links (linked, as against an SDK), the
# plug-in finds the framework there, and the tool need only export operator
# new.
set -euo pipefail
nm=$1
tool=$2
framework=${3:-built-in}

own=$("$nm" -D --defined-only "$tool" | awk '$3 !~ /@/ && !($2 == "W" && $3 ~ /^_ZSt/) { print $3 }' | c++filt)
allowed='^(Instance_Handler::|Instance::|json_spirit::|(vtable|typeinfo|typeinfo name) for (Instance_Handler|Instance)$|operator (new|delete)(\[\])?\(|(clock_gettime|gettimeofday|time|timespec_get|clock_nanosleep|pthread_cond_(timed|clock)wait|pthread_mutex_(timed|clock)lock|pthread_rwlock_(timed|clock)(rd|wr)lock)$|_IO_stdin_used$|_edata$|_end$|__bss_start$)'
stray=$(grep -vE "$allowed" <<<"$own" || true)
[ -z "$stray" ] || { echo "FAIL: the tool exports $(wc -l <<<"$stray") symbols it must not: $(head -n 5 <<<"$stray" | tr '\n' ';')" >&2; exit 1; }
needed=('operator new(unsigned long)' clock_gettime)
[ "$framework" = linked ] || needed+=('Instance_Handler::Instance_Handler(char const*)')
for needed in "${needed[@]}"; do
    grep -qxF "$needed" <<<"$own" || { echo "FAIL: the tool does not export $needed" >&2; exit 1; }
done
echo "ok: $(wc -l <<<"$own") symbols, all of the framework, operator new/delete or the time functions"
