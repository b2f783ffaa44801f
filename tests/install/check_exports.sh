#!/usr/bin/env bash
# Checks what the built library shows to programs: libkrvc.so has the soname libkrvc.so.1 and
# defines exactly the functions the header declares, nothing else; libkrvc.a holds machine
# code that any linker can use (no objects of link-time optimisation only) and defines those
# functions too.
# Usage: check_exports.sh <libkrvc.so> <libkrvc.a> <krvc.h>
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
shared=$1
static=$2
header=$3
for f in "$shared" "$static" "$header"; do [ -f "$f" ] || fail "no file $f"; done

soname=$(readelf -d "$shared" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkrvc.so.1 ] || fail "the soname is '$soname', not libkrvc.so.1"

declared=$(sed -n 's/^KRVC_API .*[ *]\(krvc_[a-z_]*\)(.*/\1/p' "$header" | sort)
[ "$(wc -l <<<"$declared")" -ge 10 ] || fail "found only these functions in the header: $declared"
exported=$(nm -D --defined-only "$shared" | awk '{print $NF}' | sed 's/@.*//' | sort)
[ "$exported" = "$declared" ] ||
  fail "libkrvc.so exports what the header does not declare (>) or lacks what it does (<):"$'\n'"$(
    diff <(echo "$declared") <(echo "$exported") | grep '^[<>]')"
functions=$(nm -D --defined-only "$shared" | awk '$2 != "T" {print $NF}')
[ -z "$functions" ] || fail "libkrvc.so exports these as data, not code: $functions"

lto=$(readelf -S -W "$static" 2>/dev/null | grep -c '\.gnu\.lto_')
[ "$lto" -eq 0 ] || fail "libkrvc.a holds $lto sections of link-time optimisation"
in_archive=$(nm --defined-only "$static" 2>/dev/null | awk '$2 == "T" && $3 ~ /^krvc_/ {print $3}' | sort)
[ "$in_archive" = "$declared" ] ||
  fail "libkrvc.a defines the functions:"$'\n'"$in_archive"$'\n'"the header declares:"$'\n'"$declared"
echo "libkrvc.so ($soname) exports the header's $(wc -l <<<"$declared") functions and nothing else"
