#!/usr/bin/env bash
# Lint: clang-format must leave every C++ file of src/, tests/, fuzz/ and bench/ as it is, and
# clang-tidy must report nothing on them. Uses its own build folder for the compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${KRVC_LINT_BUILD_DIR:-build-lint}
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                  'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
echo "== clang-format =="
clang-format --dry-run -Werror "${files[@]}"
echo "== clang-tidy =="
# clang does not know g++'s LTO flags, so the compile commands come from a build without LTO.
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKRVC_LTO=OFF >/dev/null
mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
units=("${units[@]/#/$PWD/}")

# A unit whose key (tidy_keys.py: tool version, configuration, compile commands and the
# content of every file it reads) has a stamp from an earlier clean check is not checked
# again. The stamps live outside the tree, so a fresh clone on the same machine finds them;
# a fresh machine checks everything. KRVC_TIDY_CACHE=off checks everything always.
cache=${KRVC_TIDY_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/krvc/clang-tidy}
todo=()
keys=()
if [ "$cache" = off ]; then
  todo=("${units[@]}")
else
  mkdir -p "$cache"
  keyed=$(python3 scripts/tidy_keys.py "$build" "${units[@]}")  # fails the lint if it fails
  while read -r key unit; do
    if [ "$key" != none ] && [ -e "$cache/$key" ]; then continue; fi
    todo+=("$unit")
    keys+=("$key")
  done <<<"$keyed"
  if [ "$(wc -l <<<"$keyed")" -ne ${#units[@]} ]; then
    echo "tidy_keys.py gave no key for some units" >&2
    exit 1
  fi
fi
echo "clang-tidy: ${#todo[@]} of ${#units[@]} units to check, the rest clean before (stamps in $cache)"
[ ${#todo[@]} -eq 0 ] && { echo "lint clean"; exit 0; }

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
for key in "${keys[@]}"; do
  [ "$key" = none ] || : >"$cache/$key"
done
echo "lint clean"
