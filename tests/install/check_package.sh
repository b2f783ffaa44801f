#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and
# checks its control fields (generated Depends on the C library, libbz2 and libdivsufsort,
# section utils) and that it carries the program and the compressed man page.
# Usage: check_package.sh <cpack> <build dir>
set -uo pipefail
cpack=$1
build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null || fail "dpkg-deb is not installed"
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps (dpkg-dev) is not installed"
tmp=$(mktemp -d) || fail "cannot create a temporary directory"
trap 'rm -rf "$tmp"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$tmp/cpack.log")"
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in the output, found: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = krvc ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
grep -Eq '(^|, )libbz2-[0-9.]+( |,|$)' <<<"$depends" || fail "Depends lacks libbz2: '$depends'"
grep -Eq '(^|, )libdivsufsort[0-9]+( |,|$)' <<<"$depends" || fail "Depends lacks libdivsufsort: '$depends'"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/krvc ./usr/share/man/man1/krvc.1.gz; do
  grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
done
echo "package $(basename "$deb"): Depends: $depends"
