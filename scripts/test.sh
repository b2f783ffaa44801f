#!/usr/bin/env bash
# Builds krvc and every test, then runs all tests under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${KRVC_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DKRVC_WERROR=ON ${KRVC_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --no-tests=error
