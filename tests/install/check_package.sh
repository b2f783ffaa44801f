#!/usr/bin/env bash
# Builds the Debian packages from the build tree into a temporary directory: krvc, libkrvc1
# and libkrvc-dev. Checks the tool's control fields (generated Depends on the C library and
# libbz2, none on libdivsufsort, which only the tests use; section utils), that it carries the program and the compressed man page,
# and that its copyright file states krvc's licence and libbzip2's in Debian's machine-readable
# format. Then the library's two: each holds its own files and no other package's, libkrvc1
# the shared library under its soname with generated Depends and a shlibs file, libkrvc-dev
# the header, the link, libkrvc.a, krvc.pc and the CMake package, depending on this very
# libkrvc1; both carry the tool's copyright file. Last, the two unpacked into one tree are
# what a program is built with: the C example, built through that tree's krvc.pc, round-trips.
# Usage: check_package.sh <cpack> <build dir> <source dir> <C compiler> [program flags...]
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
cpack=$1
build=$2
source=$3
cc=$4
shift 4
flags=("$@")
need_tools dpkg-deb
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps (dpkg-dev) is not installed"
make_temp_dir

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$tmp/cpack.log")"
found=$(cd "$tmp" && ls -- *.deb 2>/dev/null | sort | tr '\n' ' ')
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
expected="krvc_${version}_$arch.deb libkrvc-dev_${version}_$arch.deb libkrvc1_${version}_$arch.deb "
[ "$found" = "$expected" ] || fail "expected the packages '$expected', found '$found'"
deb=$tmp/krvc_${version}_$arch.deb
lib_deb=$tmp/libkrvc1_${version}_$arch.deb
dev_deb=$tmp/libkrvc-dev_${version}_$arch.deb

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = krvc ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
grep -Eq '(^|, )libbz2-[0-9.]+( |,|$)' <<<"$depends" || fail "Depends lacks libbz2: '$depends'"
! grep -Eq '(^|, )libdivsufsort' <<<"$depends" || fail "Depends names libdivsufsort: '$depends'"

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

# The tool is one program on its own: it neither needs nor ships the library.
! grep -q 'NEEDED.*libkrvc' <<<"$(readelf -d "$tmp/root/usr/bin/krvc")" || fail "usr/bin/krvc needs libkrvc"
! grep -Eq '(^|, )libkrvc' <<<"$depends" || fail "krvc depends on the library: '$depends'"
! grep -Eq 'libkrvc|\.h$|\.pc$|cmake' <<<"$contents" || fail "krvc carries library files"

lfield() { dpkg-deb -f "$lib_deb" "$1"; }
[ "$(lfield Section)" = libs ] || fail "libkrvc1's Section is '$(lfield Section)'"
lib_depends=$(lfield Depends)
for d in libc6 'libbz2-[0-9.]+' 'libstdc\+\+6'; do
  grep -Eq "(^|, )$d( |,|\$)" <<<"$lib_depends" || fail "libkrvc1's Depends lacks $d: '$lib_depends'"
done
lib_contents=$(dpkg-deb -c "$lib_deb" | awk '{print $6}')
real=$(grep -E "^\./usr/lib/(.*/)?libkrvc\.so\.$version\$" <<<"$lib_contents") ||
  fail "libkrvc1 lacks libkrvc.so.$version"
libdir=$(dirname "$real")
grep -qxF "$libdir/libkrvc.so.1" <<<"$lib_contents" || fail "libkrvc1 lacks the soname link libkrvc.so.1"
others=$(grep -v -e '/$' -e "^$libdir/libkrvc\.so\.\(1\|$version\)\$" \
                 -e '^\./usr/share/doc/libkrvc1/copyright$' <<<"$lib_contents")
[ -z "$others" ] || fail "libkrvc1 carries more than the library:"$'\n'"$others"
dpkg-deb -x "$lib_deb" "$tmp/lib" || fail "cannot unpack $lib_deb"
soname=$(readelf -d "$tmp/lib/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkrvc.so.1 ] || fail "the library's soname is '$soname'"
dpkg-deb -e "$lib_deb" "$tmp/lib-control" || fail "cannot read the control files of $lib_deb"
[ "$(cat "$tmp/lib-control/shlibs" 2>/dev/null)" = "libkrvc 1 libkrvc1 (>= $version)" ] ||
  fail "libkrvc1's shlibs file is '$(cat "$tmp/lib-control/shlibs" 2>/dev/null)'"
cmp -s "$tmp/lib/usr/share/doc/libkrvc1/copyright" "$copyright" ||
  fail "libkrvc1's copyright file differs from the tool's"

dfield() { dpkg-deb -f "$dev_deb" "$1"; }
[ "$(dfield Section)" = libdevel ] || fail "libkrvc-dev's Section is '$(dfield Section)'"
dev_depends=$(dfield Depends)
for d in "libkrvc1 \\(= $version\\)" libbz2-dev; do
  grep -Eq "(^|, )$d(,|\$)" <<<"$dev_depends" || fail "libkrvc-dev's Depends lacks $d: '$dev_depends'"
done
dev_contents=$(dpkg-deb -c "$dev_deb" | awk '{print $6}' | grep -v '/$' | sort)
dev_expected=$(printf '%s\n' ./usr/include/krvc/krvc.h "$libdir/libkrvc.so" "$libdir/libkrvc.a" \
  "$libdir/pkgconfig/krvc.pc" "$libdir/cmake/krvc/krvcConfig.cmake" \
  "$libdir/cmake/krvc/krvcConfigVersion.cmake" "$libdir/cmake/krvc/krvcTargets.cmake" \
  ./usr/share/doc/libkrvc-dev/copyright | sort)
# The targets file of the build type comes beside krvcTargets.cmake.
dev_contents=$(grep -v "^$libdir/cmake/krvc/krvcTargets-[a-z]*\.cmake\$" <<<"$dev_contents")
[ "$dev_contents" = "$dev_expected" ] ||
  fail "libkrvc-dev holds:"$'\n'"$dev_contents"$'\n'"expected:"$'\n'"$dev_expected"
dpkg-deb -x "$dev_deb" "$tmp/dev" || fail "cannot unpack $dev_deb"
[ "$(readlink "$tmp/dev/$libdir/libkrvc.so")" = libkrvc.so.1 ] ||
  fail "libkrvc.so links to '$(readlink "$tmp/dev/$libdir/libkrvc.so")', not libkrvc.so.1"
debug=$(readelf -S -W "$tmp/dev/$libdir/libkrvc.a" | grep -c ' \.debug_')
[ "$debug" -eq 0 ] || fail "the packaged libkrvc.a keeps $debug debugging sections"
grep -q ' T krvc_job_create$' <<<"$(nm --defined-only "$tmp/dev/$libdir/libkrvc.a" 2>/dev/null)" ||
  fail "the packaged libkrvc.a lacks its symbols"
cmp -s "$tmp/dev/usr/include/krvc/krvc.h" "$source/include/krvc/krvc.h" ||
  fail "the packaged header differs from include/krvc/krvc.h"
cmp -s "$tmp/dev/usr/share/doc/libkrvc-dev/copyright" "$copyright" ||
  fail "libkrvc-dev's copyright file differs from the tool's"

# Built from the packages alone: their tree comes first in pkg-config's path.
dpkg-deb -x "$lib_deb" "$tmp/usr-tree" && dpkg-deb -x "$dev_deb" "$tmp/usr-tree" ||
  fail "cannot unpack the library's packages into one tree"
tree_libdir=$tmp/usr-tree/$libdir
pc_flags=$(PKG_CONFIG_PATH=$tree_libdir/pkgconfig pkg-config --cflags --libs krvc) ||
  fail "pkg-config cannot read libkrvc-dev's krvc.pc"
[[ $pc_flags == "-I$tmp/usr-tree/"* ]] || fail "pkg-config's flags '$pc_flags' are not the packages'"
"$cc" "${flags[@]}" -o "$tmp/example" "$source/examples/pack_threads.c" $pc_flags -pthread \
  >"$tmp/cc.log" 2>&1 || fail "cannot build the example from the packages:"$'\n'"$(cat "$tmp/cc.log")"
{ seq 1 20000; head -c 50000 /dev/urandom; } >"$tmp/input"
LD_LIBRARY_PATH=$tree_libdir "$tmp/example" "$tmp/input" >"$tmp/example.log" 2>&1 &&
  [ "$(grep -c 'the same bytes$' "$tmp/example.log")" -ge 4 ] ||
  fail "the example built from the packages failed:"$'\n'"$(cat "$tmp/example.log")"
echo "package $(basename "$deb"): Depends: $depends"
echo "package $(basename "$lib_deb"): Depends: $lib_depends"
echo "package $(basename "$dev_deb"): Depends: $dev_depends"
