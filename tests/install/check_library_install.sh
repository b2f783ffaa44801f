#!/usr/bin/env bash
# Installs the build tree into a staging prefix and builds the C example against the installed
# library alone, four ways: through pkg-config (libkrvc.so, and libkrvc.a with the static
# flags) and through CMake's find_package (krvc::krvc and krvc::krvc_static). Each program
# packs and unpacks a small file on several threads and compares the bytes; the file it packs
# with the file function must be byte for byte what the installed krvc writes for
# `krvc -c`, and krvc must unpack it to the original. The prefix is not the configured one,
# so this also shows that krvc.pc and the CMake package are relocatable. The program of
# docs/api.md is built and run too, and the page must have a section on every function.
# Usage: check_library_install.sh <cmake> <generator> <build dir> <source dir> <C compiler>
#                                 [flags for compiling and linking the programs...]
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
cmake=$1
generator=$2
build=$3
source=$4
cc=$5
shift 5
flags=("$@")
need_tools pkg-config
make_temp_dir
stage=$tmp/stage

"$cmake" --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install failed:"$'\n'"$(cat "$tmp/install.log")"
cmp -s "$stage/include/krvc/krvc.h" "$source/include/krvc/krvc.h" ||
  fail "no include/krvc/krvc.h, or it differs from the source's"
pc=$(find "$stage" -name krvc.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no pkgconfig/krvc.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ "$(readlink "$libdir/libkrvc.so")" = libkrvc.so.1 ] || fail "libkrvc.so is not a link to libkrvc.so.1"
[ -f "$libdir/libkrvc.so.1" ] && [ -f "$libdir/libkrvc.a" ] || fail "no libkrvc.so.1 or libkrvc.a in $libdir"

# A small input of text lines and every byte value, several blocks at size set 1.
work=$tmp/work
mkdir -p "$work"
{ seq 1 60000; head -c 300000 /dev/urandom; } >"$work/input.txt"
(cd "$work" && "$stage/bin/krvc" input.txt tool.krvc -c) || fail "the installed krvc cannot pack"

export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_cflags=$(pkg-config --cflags krvc) && pc_libs=$(pkg-config --libs krvc) &&
  pc_static=$(pkg-config --static --libs krvc) || fail "pkg-config cannot read krvc.pc"
[ "$(pkg-config --modversion krvc)" = "$(sed -n 's/^#define KRVC_VERSION_STRING "\(.*\)"/\1/p' \
  "$source/include/krvc/krvc.h")" ] || fail "krvc.pc's version is $(pkg-config --modversion krvc)"
[[ $pc_cflags == "-I$stage/"* ]] ||
  fail "pkg-config's flags '$pc_cflags' do not point into the installed tree"
example=$source/examples/pack_threads.c
"$cc" "${flags[@]}" -o "$tmp/pc_shared" "$example" $pc_cflags $pc_libs -pthread \
  >"$tmp/cc.log" 2>&1 || fail "cannot build the example with pkg-config:"$'\n'"$(cat "$tmp/cc.log")"
# libkrvc.a in place of -lkrvc, every other flag the static list's: as docs/api.md says.
"$cc" "${flags[@]}" -o "$tmp/pc_static" "$example" $pc_cflags \
  $(sed 's/-lkrvc\b/-l:libkrvc.a/' <<<"$pc_static") \
  -pthread >"$tmp/cc.log" 2>&1 ||
  fail "cannot build the example with pkg-config --static:"$'\n'"$(cat "$tmp/cc.log")"

"$cmake" -S "$source/tests/install/consumer" -B "$tmp/consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_C_COMPILER="$cc" -DKRVC_EXAMPLE="$example" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$tmp/consumer.log" 2>&1 &&
  "$cmake" --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  fail "cannot build the example with find_package(krvc):"$'\n'"$(cat "$tmp/consumer.log")"

# The documentation describes every function of the header, and its complete example is a
# program that works.
docs=$source/docs/api.md
for function in $(sed -n 's/^KRVC_API .*[ *]\(krvc_[a-z_]*\)(.*/\1/p' "$source/include/krvc/krvc.h"); do
  grep -qxF "### \`$function\`" "$docs" || fail "docs/api.md has no section on $function"
done
awk '/^## A complete example/ { on = 1 } on && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' "$docs" >"$tmp/docs_example.c"
[ -s "$tmp/docs_example.c" ] || fail "docs/api.md has no complete example"
"$cc" "${flags[@]}" -o "$tmp/docs_example" "$tmp/docs_example.c" $pc_cflags $pc_libs \
  >"$tmp/cc.log" 2>&1 || fail "cannot build the example of docs/api.md:"$'\n'"$(cat "$tmp/cc.log")"
(cd "$work" && cp input.txt docs.txt && LD_LIBRARY_PATH=$libdir "$tmp/docs_example" docs.txt \
   "the docs' key" >docs.out 2>"$tmp/run.log") ||
  fail "the example of docs/api.md failed with $?:"$'\n'"$(cat "$tmp/run.log")"
cmp -s "$work/docs.out" "$work/input.txt" || fail "the example of docs/api.md unpacked other bytes"
(cd "$work" && "$stage/bin/krvc" docs.txt.krvc docs.restored -d -k "the docs' key") &&
  cmp -s "$work/docs.restored" "$work/input.txt" ||
  fail "krvc does not unpack what the example of docs/api.md packed"

programs=("$tmp/pc_shared" "$tmp/pc_static" "$tmp/consumer/pack_threads_shared"
          "$tmp/consumer/pack_threads_static")
for program in "${programs[@]}"; do
  name=$(basename "$program")
  needs=$(readelf -d "$program" | grep -c 'NEEDED.*libkrvc\.so\.1')
  case $name in
    *static) [ "$needs" -eq 0 ] || fail "$name needs libkrvc.so.1" ;;
    *) [ "$needs" -eq 1 ] || fail "$name does not need libkrvc.so.1" ;;
  esac
  rm -f "$work/library.krvc" "$work/restored.txt"
  # The pkg-config program finds the library as an installed one is found, through the loader's
  # path; CMake gives its programs the path themselves.
  (cd "$work" && LD_LIBRARY_PATH=$([ "$name" = pc_shared ] && echo "$libdir") \
     "$program" input.txt library.krvc) >"$tmp/run.log" 2>&1 ||
    fail "$name failed with $?:"$'\n'"$(cat "$tmp/run.log")"
  [ "$(grep -c 'the same bytes$' "$tmp/run.log")" -ge 4 ] ||
    fail "$name did not report four round trips that gave the same bytes:"$'\n'"$(cat "$tmp/run.log")"
  cmp -s "$work/library.krvc" "$work/tool.krvc" ||
    fail "$name packed other bytes than krvc -c:"$'\n'"$(cmp "$work/library.krvc" "$work/tool.krvc")"
  (cd "$work" && "$stage/bin/krvc" library.krvc restored.txt -d) &&
    cmp -s "$work/restored.txt" "$work/input.txt" || fail "krvc does not unpack $name's file"
done
echo "the example, built ${#programs[@]} ways against the installed tree, round-trips on" \
  "several threads and packs what krvc packs ($(stat -c %s "$work/tool.krvc") bytes)"
