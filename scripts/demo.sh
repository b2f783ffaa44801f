#!/usr/bin/env bash
# Builds krvc, packs a sample text file, unpacks it again and shows that it came back identical.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${KRVC_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target krvc >/dev/null
krvc=$PWD/$build/krvc

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp README.md "$work/sample.txt"
cd "$work"
"$krvc" sample.txt -c                  # packs to sample.txt.krvc
"$krvc" sample.txt.krvc restored.txt -d
ls -l sample.txt sample.txt.krvc restored.txt
if cmp sample.txt restored.txt; then
  echo "sample.txt came back identical"
else
  echo "sample.txt did NOT come back identical" >&2
  exit 1
fi
