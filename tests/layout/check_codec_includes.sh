#!/usr/bin/env bash
# The bzip2 codec is a module of its own: src/bzip2/ includes, of krvc's folders, only itself,
# src/common/ and src/pool/, so that whatever else it needs comes in through its interface.
# Usage: check_codec_includes.sh <source dir>
set -uo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
files=("$source"/src/bzip2/*.h "$source"/src/bzip2/*.cpp)
[ -f "${files[0]}" ] || fail "no sources under $source/src/bzip2"
# Quoted includes name krvc's own headers, as folder/file.h from src/.
bad=$(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${files[@]}" |
  grep -Ev '#[[:space:]]*include[[:space:]]*"(bzip2|common|pool)/[^"/]+"')
[ -z "$bad" ] || fail "src/bzip2 includes from outside bzip2/, common/ and pool/:"$'\n'"$bad"
echo "src/bzip2: ${#files[@]} files include only bzip2/, common/ and pool/"
