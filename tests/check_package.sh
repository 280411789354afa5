#!/usr/bin/env bash
# Makes the Debian packages with cpack and checks them as a Debian developer
# would: names, metadata, contents, lintian, debug symbols that match the
# stripped binaries, hardening, and the installed tool on the installed
# plug-in.
#   check_package.sh CPACK_CONFIG ARCHITECTURE VERSION PLUGIN_PATH
# PLUGIN_PATH is where the plug-in must sit in its package, e.g.
# usr/lib/agent/instance_handlers/libnutanix_instance_handler.so.
# $PLUGIN_BASELINE (e.g. GLIBC_2.17) is the C library the plug-in's Depends
# must ask for; tests/package_common.sh says what else the environment gives.
# $START_FILES (words) are the toolchain's start files (crti.o and kin).
set -euo pipefail

generator=DEB
packages=(nutanix-instance-handler nutanix-instance-handler-dbgsym handler-inspect handler-inspect-dbgsym)
source "$(dirname "$0")/package_common.sh"
deb() { echo "$work/${1}_${version}_${architecture}.deb"; }
for package in "${packages[@]}"; do
    [ -f "$(deb "$package")" ] || fail "no $(basename "$(deb "$package")")"
done

# Metadata.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for package in "${packages[@]}"; do
    [ "$(field "$package" Package)" = "$package" ] || fail "$package: Package is '$(field "$package" Package)'"
    [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version is '$(field "$package" Version)'"
    [ "$(field "$package" Architecture)" = "$architecture" ] || fail "$package: Architecture is '$(field "$package" Architecture)'"
    for name in Maintainer Description Homepage Section Priority; do
        [ -n "$(field "$package" "$name")" ] || fail "$package: no $name"
    done
    case $package in
    *-dbgsym)
        [ "$(field "$package" Section)" = debug ] || fail "$package: Section is not debug"
        [ "$(field "$package" Depends)" = "${package%-dbgsym} (= $version)" ] ||
            fail "$package: Depends is '$(field "$package" Depends)'"
        ;;
    *)
        # The plug-in shares the agent's libstdc++; a portable tool carries
        # its own.
        dependencies=(libc6)
        [ "$package" != nutanix-instance-handler ] || dependencies+=(libstdc++6)
        for dependency in "${dependencies[@]}"; do
            grep -qE "(^|, )${dependency//+/\\+} \(>= [0-9.]+\)" <<<"$(field "$package" Depends)" ||
                fail "$package: Depends lacks $dependency"
        done
        ;;
    esac
done
# Depends as derived from the plug-in: no newer C library than its baseline.
if [ -n "${PLUGIN_BASELINE:-}" ]; then
    [ "$(field nutanix-instance-handler Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')" = "${PLUGIN_BASELINE#GLIBC_}" ] ||
        fail "nutanix-instance-handler: Depends '$(field nutanix-instance-handler Depends)' does not ask for libc6 (>= ${PLUGIN_BASELINE#GLIBC_})"
fi

# A build against the stand-in says that it is not for the agent, in its
# description and in its version.
for package in nutanix-instance-handler handler-inspect; do
    if [ "${STAND_IN:-1}" = 1 ]; then
        grep -q "stand-in of the agent's framework" <<<"$(field "$package" Description)" ||
            fail "$package: the Description does not say it is a stand-in build"
        [[ $(field "$package" Version) == *+standin ]] || fail "$package: the Version does not end in +standin"
    else
        ! grep -q "stand-in" <<<"$(field "$package" Description)" ||
            fail "$package: an SDK build's Description speaks of the stand-in"
        [[ $(field "$package" Version) != *standin* ]] || fail "$package: an SDK build's Version says standin"
    fi
done

# Contents, and nothing else.
contents() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sort; }
grep -qx "./$plugin" <<<"$(contents nutanix-instance-handler)" || fail "no ./$plugin in nutanix-instance-handler"
expect_contents nutanix-instance-handler \
    "\./$plugin|\./usr/share/doc/nutanix-instance-handler/(copyright|changelog\.Debian\.gz)|\./usr/share/lintian/overrides/nutanix-instance-handler"
grep -qx ./usr/bin/handler-inspect <<<"$(contents handler-inspect)" || fail "no handler-inspect in its package"
grep -qx ./usr/share/man/man1/handler-inspect.1.gz <<<"$(contents handler-inspect)" || fail "no man page"
grep -qx ./usr/share/bash-completion/completions/handler-inspect <<<"$(contents handler-inspect)" ||
    fail "no bash completion"
expect_contents handler-inspect \
    "\./usr/bin/handler-inspect|\./usr/share/man/man1/handler-inspect\.1\.gz|\./usr/share/bash-completion/completions/handler-inspect|\./usr/share/doc/handler-inspect/(copyright|changelog\.Debian\.gz)|\./usr/share/lintian/overrides/handler-inspect"
for package in nutanix-instance-handler-dbgsym handler-inspect-dbgsym; do
    expect_contents "$package" "\./usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug|\./usr/share/doc/$package"
done

# lintian, every tag shown: it must print nothing.
if command -v lintian >/dev/null; then
    tags=$(lintian --pedantic --display-info "${made[@]}" 2>/dev/null) || true
    [ -z "$tags" ] || fail "lintian:"$'\n'"$tags"
else
    fail "lintian is not installed (scripts/install-deps installs it)"
fi

# The stripped binaries: no .comment, their build-id kept, a debug link, and
# the debug info in the -dbgsym package under that build-id.
mkdir "$work/root"
for package in "${packages[@]}"; do
    dpkg-deb -x "$(deb "$package")" "$work/root"
done
for binary in "$plugin" usr/bin/handler-inspect; do
    file=$work/root/$binary
    sections=$("$readelf" -S -W "$file")
    ! grep -qE ' \.comment ' <<<"$sections" || fail "$binary keeps .comment"
    ! grep -qE ' \.symtab ' <<<"$sections" || fail "$binary is not stripped"
    id=$(build_id "$file")
    [ -n "$id" ] || fail "$binary has no build-id"
    debug=$work/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "$binary: no debug file for build-id $id"
    [ "$(build_id "$debug")" = "$id" ] || fail "$binary: the debug file's build-id differs"
    grep -qE ' \.(z)?debug_info ' <<<"$("$readelf" -S -W "$debug")" ||
        fail "$binary: the debug file has no debug info"
    [ "$("$readelf" -p .gnu_debuglink "$file" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')" = "${id:2}.debug" ] ||
        fail "$binary: no .gnu_debuglink to ${id:2}.debug"
done

# Hardening. What hardening-check cannot see here is left out, saying why:
# - fortify in the plug-in, which has no call that fortification could protect
#   (cmake/ProjectTargets.cmake);
# - a control-flow note on another architecture: "Control flow integrity"
#   looks for x86's CET note (IBT, SHSTK), "Branch Protection" (Debian 13's
#   hardening-check on) for AArch64's (BTI, PAC), each on every architecture;
# - a control-flow note that the toolchain's start files lack: the linker keeps
#   a note only when every object has it, and Debian 13's x86 crti.o has none,
#   nor have Debian 11's and 12's aarch64 start files.
command -v hardening-check >/dev/null ||
    fail "hardening-check is not installed (scripts/install-deps installs devscripts)"
lacking_start_file() { # NOTE: prints the first start file without NOTE
    local file
    for file in ${START_FILES:-}; do
        "$readelf" -n "$file" 2>/dev/null | grep -qF "Properties: $1" || { basename "$file"; return; }
    done
}
skips=()
usage=$(hardening-check --help 2>&1 || true)
for check in "cfprotection amd64 x86 feature: IBT, SHSTK" "branchprotection arm64 AArch64 feature: BTI, PAC"; do
    read -r option arch note <<<"$check"
    # Debian 12's hardening-check has no Branch Protection line.
    grep -q -- "--no$option" <<<"$usage" || continue
    if [ "$arch" != "$architecture" ]; then
        skips+=("--no$option")
    elif lacking=$(lacking_start_file "$note") && [ -n "$lacking" ]; then
        echo "SKIP hardening-check --no$option: the toolchain's $lacking has no '$note' note, so no binary linked with it can"
        skips+=("--no$option")
    fi
done
# (Its objdump cannot read arm64 code and says so; those lines are dropped.)
hardening-check --quiet "${skips[@]}" --nofortify "$work/root/$plugin" 2>"$work/hardening.err" ||
    { cat "$work/hardening.err" >&2; fail "hardening-check on the plug-in"; }
hardening-check --quiet "${skips[@]}" "$work/root/usr/bin/handler-inspect" 2>"$work/hardening.err" ||
    { cat "$work/hardening.err" >&2; fail "hardening-check on handler-inspect"; }

# The installed tool shows the installed plug-in, and checks it.
read -r -a emulator <<<"${EMULATOR:-}"
"${emulator[@]}" "$work/root/usr/bin/handler-inspect" "$work/root/$plugin" >"$work/inspect.txt" ||
    fail "the packaged handler-inspect failed on the packaged plug-in"
grep -qE '^  get_state: +enabled$' "$work/inspect.txt" || fail "the packaged plug-in did not answer"
check_installed "$work/root"
echo "ok: ${packages[*]} ($architecture)"
