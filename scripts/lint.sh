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
log=$(mktemp)
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "${units[@]/#/$PWD/}" >"$log" 2>&1 || true
if grep -E 'warning:|error:' "$log"; then
  echo "clang-tidy reported the lines above" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
echo "lint clean"
