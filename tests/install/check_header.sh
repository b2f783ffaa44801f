#!/usr/bin/env bash
# Checks the public header: it includes only <stddef.h> and <stdint.h>, and header_check.c,
# which uses every declaration, compiles without a warning as C99 and as C++11 and C++20, also
# as the library sees it (KRVC_BUILDING_LIBRARY); the records it prints have the same layout
# in all of them, and C++ refers to every function by its C name.
# Usage: check_header.sh <C compiler> <C++ compiler> <include dir> <header_check.c>
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
cc=$1
cxx=$2
include=$3
check=$4
header=$include/krvc/krvc.h
[ -f "$header" ] || fail "no header at $header"
make_temp_dir

includes=$(sed -n 's/^#include *//p' "$header" | sort | tr '\n' ' ')
[ "$includes" = "<stddef.h> <stdint.h> " ] || fail "the header includes $includes"

warnings=(-pedantic -Wall -Wextra -Werror -Wshadow -Wundef)
c_only=(-Wstrict-prototypes -Wmissing-prototypes)
cxx_only=(-Wold-style-cast -Wzero-as-null-pointer-constant)
builds=(
  "c99|$cc -x c -std=c99|${c_only[*]}"
  "c++11|$cxx -x c++ -std=c++11|${cxx_only[*]}"
  "c++20|$cxx -x c++ -std=c++20|${cxx_only[*]}"
  "c99-library|$cc -x c -std=c99 -DKRVC_BUILDING_LIBRARY|${c_only[*]}"
  "c++20-library|$cxx -x c++ -std=c++20 -DKRVC_BUILDING_LIBRARY|${cxx_only[*]}"
)
for build in "${builds[@]}"; do
  IFS='|' read -r name compile strict <<<"$build"
  read -r -a command <<<"$compile ${warnings[*]}"
  read -r -a extra <<<"$strict"
  # The header alone meets the language's strictest warnings; the check file, C written to
  # compile as C++ too, casts as C does and meets the common ones.
  "${command[@]}" "${extra[@]}" -fsyntax-only "$header" >"$tmp/$name.log" 2>&1 ||
    fail "$name: the header does not compile cleanly:"$'\n'"$(cat "$tmp/$name.log")"
  "${command[@]}" -I"$include" -DKRVC_CHECK_TYPES -c -o "$tmp/$name.o" "$check" \
    >"$tmp/$name.log" 2>&1 ||
    fail "$name: the functions do not have the API's types:"$'\n'"$(cat "$tmp/$name.log")"
  "${command[@]}" -I"$include" -o "$tmp/$name" "$check" >"$tmp/$name.log" 2>&1 ||
    fail "$name: the check file does not compile cleanly:"$'\n'"$(cat "$tmp/$name.log")"
  "$tmp/$name" >"$tmp/$name.layout" || fail "$name: the check program failed"
done
# Every function, as a C++ unit refers to it: by its plain name, so it links with the library.
mapfile -t functions < <(sed -n 's/^KRVC_API .*[ *]\(krvc_[a-z_]*\)(.*/\1/p' "$header" | sort)
[ ${#functions[@]} -ge 10 ] || fail "found only ${#functions[@]} functions in the header"
{
  echo '#include <krvc/krvc.h>'
  echo 'using Any = void (*)();'
  echo 'extern const Any kEvery[] = {'
  printf '  reinterpret_cast<Any>(&%s),\n' "${functions[@]}"
  echo '};'
} >"$tmp/refer.cpp"
for standard in c++11 c++20; do
  "$cxx" -std=$standard "${warnings[@]}" -I"$include" -c -o "$tmp/refer.o" "$tmp/refer.cpp" \
    >"$tmp/refer.log" 2>&1 || fail "$standard: cannot refer to every function:"$'\n'"$(cat "$tmp/refer.log")"
  referred=$(nm -u "$tmp/refer.o" | awk '{print $2}' | sort)
  [ "$referred" = "$(printf '%s\n' "${functions[@]}")" ] ||
    fail "$standard refers to the functions as:"$'\n'"$referred"
done

for build in "${builds[@]}"; do
  name=${build%%|*}
  cmp -s "$tmp/c99.layout" "$tmp/$name.layout" ||
    fail "the layout as $name differs from C99:"$'\n'"$(diff "$tmp/c99.layout" "$tmp/$name.layout")"
done
echo "the header compiles as ${#builds[@]} kinds of unit, one layout:" \
  "$(sed -n 's/^krvc_\(options\|listing\) /\1 /p' "$tmp/c99.layout" | tr '\n' ' ')"
