#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and
# checks its control fields (generated Depends on the C library, libbz2 and libdivsufsort,
# section utils), that it carries the program and the compressed man page, and that its
# copyright file states krvc's licence and libbzip2's in Debian's machine-readable format.
# Usage: check_package.sh <cpack> <build dir> <source dir>
set -uo pipefail
cpack=$1
build=$2
source=$3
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
for f in ./usr/bin/krvc ./usr/share/man/man1/krvc.1.gz ./usr/share/doc/krvc/copyright; do
  grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
done
# Debian keeps licences in the copyright file alone.
! grep -q '^\./usr/share/doc/krvc/.*\(LICENSE\|libbzip2\)' <<<"$contents" ||
  fail "package carries licence files besides its copyright file"

dpkg-deb -x "$deb" "$tmp/root" || fail "cannot unpack $deb"
copyright=$tmp/root/usr/share/doc/krvc/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in the machine-readable format: '$(head -n 1 "$copyright")'"
# A stand-alone License paragraph's text, its continuation lines decoded.
licence_text() {
  awk -v name="$1" 'previous == "" && $0 == "License: " name { on = 1; next }
                    on && !/^ / { exit }
                    on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }
                    { previous = $0 }' "$copyright"
}
cmp -s <(licence_text Expat) <(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE") ||
  fail "the copyright file's Expat text differs from LICENSE"
cmp -s <(licence_text bzip2-1.0.6) \
  <(sed -n '/^Redistribution and use/,$p' "$source/LICENSES/libbzip2.txt") ||
  fail "the copyright file's bzip2-1.0.6 text differs from LICENSES/libbzip2.txt"
grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$copyright" ||
  fail "the copyright file lacks LICENSE's holder"
grep -qF "$(sed -n 's/^Copyright: //p' "$source/LICENSES/libbzip2.txt")" "$copyright" ||
  fail "the copyright file lacks libbzip2's copyright line"
# Its Files paragraph for libbzip2's code names exactly the sources that say they are adapted.
declared=$(sed -n 's/^Files: \(src\/.*\)/\1/p' "$copyright" | tr ' ' '\n' | sort)
adapted=$(cd "$source" && for f in $(git ls-files src 2>/dev/null || find src -type f); do
  head -n 1 "$f" | grep -q '^// Adapted from libbzip2 1\.0\.8' && echo "$f"; done | sort)
[ -n "$adapted" ] || fail "no source file says it is adapted from libbzip2 1.0.8"
[ "$declared" = "$adapted" ] ||
  fail "the copyright file names '$(echo $declared)', the adapted sources are '$(echo $adapted)'"
echo "package $(basename "$deb"): Depends: $depends"
