#!/usr/bin/env bash
# The command line is the top floor: no file of src/ or include/ outside src/cli/ includes a
# header of src/cli/, so the library's code never depends on the tool.
# Usage: check_cli_on_top.sh <source dir>
set -uo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -d "$source/src/cli" ] || fail "no src/cli under $source"
mapfile -t files < <(find "$source/src" "$source/include" -type f \
  \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) -not -path "$source/src/cli/*" | sort)
[ "${#files[@]}" -gt 0 ] || fail "no sources under $source/src outside src/cli"
bad=$(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]cli/' "${files[@]}")
[ -z "$bad" ] || fail "files below src/cli include its headers:"$'\n'"$bad"
echo "${#files[@]} files outside src/cli include none of its headers"
