#!/usr/bin/env bash
# Lint: clang-format must leave every C++ file of src/, tests/, fuzz/ and bench/ as it is, and
# clang-tidy must report nothing on them. Uses its own build folder for the compile commands.
#   scripts/lint.sh            checks what has no stamp of an earlier clean check
#   scripts/lint.sh --record   the same, then writes .ci/tidy-clean anew from this tree
#
# Stamps. A unit's key (tidy_keys.py) is a SHA-256 over the clang-tidy version, the .clang-tidy
# files, the unit's compile commands and the path and content of every file it reads, system
# headers included. A unit whose key has a stamp is not checked again: its inputs are exactly
# those of a check that came out clean. Stamps come from two places:
# - .ci/tidy-clean, in the tree: the keys of every unit of a tree found clean, one a line,
#   sorted. It lets a fresh machine (CI) skip what a change left alone. A change records its
#   own with --record after it is otherwise done: that checks what has no stamp and, when the
#   whole tree is clean, rewrites the file with the keys of all units, so no stale key stays.
# - the cache outside the tree ($KRVC_TIDY_CACHE, default ~/.cache/krvc/clang-tidy), one empty
#   file per key checked clean on this machine.
# A change to a unit, to any header it reads, to its flags, to the configuration or to the tool
# gives the unit a new key, which no stamp names, and the unit is checked. A file missing or
# stale only makes the lint slower, never weaker. KRVC_TIDY_CACHE=off checks every unit and
# takes no stamp from either place.
set -euo pipefail
cd "$(dirname "$0")/.."
record=0
case ${1:-} in
  --record) record=1 ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--record]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
build=${KRVC_LINT_BUILD_DIR:-build-lint}
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                  'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
echo "== clang-format =="
clang-format --dry-run -Werror "${files[@]}"
echo "== clang-tidy =="
# clang does not know g++'s LTO flags, so the compile commands come from a build without LTO;
# and without the tests' precompiled header, so that clang-tidy reads each unit's own includes.
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKRVC_LTO=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
units=("${units[@]/#/$PWD/}")

cache=${KRVC_TIDY_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/krvc/clang-tidy}
clean_list=.ci/tidy-clean
todo=()
keys=()
all_keys=()
listed=0
if [ "$cache" = off ] && [ $record -eq 0 ]; then
  todo=("${units[@]}")
else
  [ "$cache" = off ] || mkdir -p "$cache"
  keyed=$(python3 scripts/tidy_keys.py "$build" "${units[@]}")  # fails the lint if it fails
  if [ "$(wc -l <<<"$keyed")" -ne ${#units[@]} ]; then
    echo "tidy_keys.py gave no key for some units" >&2
    exit 1
  fi
  declare -A clean=()
  if [ "$cache" != off ] && [ -f "$clean_list" ]; then
    while read -r key; do [ -z "$key" ] || clean[$key]=1; done <"$clean_list"
  fi
  while read -r key unit; do
    all_keys+=("$key")
    if [ "$key" != none ] && [ "$cache" != off ]; then
      if [ -n "${clean[$key]:-}" ]; then listed=$((listed + 1)); continue; fi
      [ -e "$cache/$key" ] && continue
    fi
    todo+=("$unit")
    keys+=("$key")
  done <<<"$keyed"
fi
echo "clang-tidy: ${#todo[@]} of ${#units[@]} units to check, $listed stamped in $clean_list," \
  "$((${#units[@]} - ${#todo[@]} - listed)) in $cache"
# record_clean: writes the keys of all units, every one of them checked or stamped clean.
record_clean() {
  [ $record -eq 1 ] || return 0
  printf '%s\n' "${all_keys[@]}" | grep -v '^none$' | LC_ALL=C sort -u >"$clean_list"
  echo "recorded $(wc -l <"$clean_list") keys in $clean_list"
}
[ ${#todo[@]} -eq 0 ] && { record_clean; echo "lint clean"; exit 0; }

# One clang-tidy per unit, as many at once as there are CPUs, the largest units first: the
# test files take up to a minute each (the analyzer on every test body), and one of them
# started last would run alone at the end. Each unit's output goes to a file of its own, so
# that lines of units checked at the same time do not mix.
database="$build/tidy"
python3 scripts/tidy_database.py "$build" "$database"
logs=$(mktemp -d)
ls -S "${todo[@]}" | awk -v logs="$logs" '{ printf "%s%c%s/%d.log%c", $0, 0, logs, NR, 0 }' |
  xargs -0 -n 2 -P "$(nproc)" sh -c \
    'clang-tidy -p "$0" -quiet "$1" >"$2" 2>&1 || echo "clang-tidy failed on $1 ($?)" >>"$2"' \
    "$database"
if cat "$logs"/*.log | grep -E 'warning:|error:|clang-tidy failed'; then
  echo "clang-tidy reported the lines above" >&2
  rm -rf "$logs"
  exit 1
fi
rm -rf "$logs"
if [ "$cache" != off ]; then
  for key in "${keys[@]}"; do
    [ "$key" = none ] || : >"$cache/$key"
  done
fi
record_clean
echo "lint clean"
