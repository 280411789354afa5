#!/usr/bin/env bash
# Makes the RPMs with cpack and checks them as an RPM packager would: names,
# metadata, contents (no Debian-only file), rpmlint, debug files under the
# binaries' build-ids, the plug-in's automatic requirements, and the
# installed tool's --check on the installed plug-in.
#   check_rpm.sh CPACK_CONFIG ARCHITECTURE VERSION PLUGIN_PATH RPMLINT_CONFIG
# $PLUGIN_BASELINE (e.g. GLIBC_2.17) limits the plug-in's automatic
# requirements on libc.so.6; tests/package_common.sh says what else the
# environment gives.
set -euo pipefail

rpmlint_config=$5
generator=RPM
packages=(nutanix-instance-handler nutanix-instance-handler-debuginfo handler-inspect handler-inspect-debuginfo)
source "$(dirname "$0")/package_common.sh"
rpm_file() { echo "$work/${1}-${version}.${architecture}.rpm"; }
query() { rpm -qp --qf "$2" "$(rpm_file "$1")" 2>/dev/null; }
for package in "${packages[@]}"; do
    [ -f "$(rpm_file "$package")" ] || fail "no $(basename "$(rpm_file "$package")")"
    [ "$(query "$package" '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}')" = "$package-$version.$architecture" ] ||
        fail "$package: is $(query "$package" '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}')"
    for tag in SUMMARY LICENSE DESCRIPTION PACKAGER URL; do
        [ -n "$(query "$package" "%{$tag}")" ] && [ "$(query "$package" "%{$tag}")" != "(none)" ] ||
            fail "$package: no $tag"
    done
done

# Contents: what the .debs hold, less Debian's own files.
contents() { rpm -qpl "$(rpm_file "$1")" 2>/dev/null | sort; }
grep -qx "/$plugin" <<<"$(contents nutanix-instance-handler)" || fail "no /$plugin in nutanix-instance-handler"
expect_contents nutanix-instance-handler \
    "/$plugin|/${plugin%/*}|/${plugin%/*/*}|/usr/share/doc/nutanix-instance-handler(/copyright)?"
grep -qx /usr/share/man/man1/handler-inspect.1.gz <<<"$(contents handler-inspect)" || fail "no man page"
grep -qx /usr/share/bash-completion/completions/handler-inspect <<<"$(contents handler-inspect)" ||
    fail "no bash completion"
expect_contents handler-inspect \
    "/usr/bin/handler-inspect|/usr/share/man/man1/handler-inspect\.1\.gz|/usr/share/bash-completion/completions/handler-inspect|/usr/share/doc/handler-inspect(/copyright)?"
for package in nutanix-instance-handler-debuginfo handler-inspect-debuginfo; do
    expect_contents "$package" "/usr/lib/debug/\.build-id/[0-9a-f]{2}(/[0-9a-f]+\.debug)?"
done
for package in nutanix-instance-handler handler-inspect; do
    rpm -qpL "$(rpm_file "$package")" 2>/dev/null | grep -qx "/usr/share/doc/$package/copyright" ||
        fail "$package: the copyright file is not its license"
done

# rpmlint, with the project's filters, each of which says why it is there.
lint=$(rpmlint -c "$rpmlint_config" "${made[@]}" 2>&1) || true
grep -qE '; 0 errors, 0 warnings' <<<"$lint" || fail "rpmlint:"$'\n'"$lint"

# The plug-in's automatic requirements name the C library, and nothing of it
# above the baseline.
requires=$(rpm -qp --requires "$(rpm_file nutanix-instance-handler)" 2>/dev/null)
grep -qE '^libc\.so\.6\(GLIBC_' <<<"$requires" || fail "the plug-in's requirements do not name libc.so.6"
if [ -n "${PLUGIN_BASELINE:-}" ]; then
    limit=${PLUGIN_BASELINE#GLIBC_}
    above=$(sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\)).*/\1/p' <<<"$requires" |
        while read -r needed; do
            [ "$(printf '%s\n' "$limit" "$needed" | sort -V | tail -n1)" = "$limit" ] || echo "GLIBC_$needed"
        done)
    [ -z "$above" ] || fail "the plug-in requires libc.so.6 above GLIBC_$limit: $above"
fi

# Installed into a root of their own: debug files under the binaries'
# build-ids, and the installed tool finds nothing to fault in the installed
# plug-in.
root=$work/root
rpm --root "$root" --initdb
install_options=(--nodeps)
[ -z "${EMULATOR:-}" ] || install_options+=(--ignorearch)
rpm --root "$root" "${install_options[@]}" -i "${made[@]}" >"$work/rpm.log" 2>&1 ||
    { cat "$work/rpm.log" >&2; fail "rpm -i failed"; }
for binary in "$plugin" usr/bin/handler-inspect; do
    id=$(build_id "$root/$binary")
    [ -f "$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "$binary: no debug file for build-id $id"
done
check_installed "$root"
echo "ok: ${packages[*]} ($architecture)"
