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
"$krvc" sample.txt -c                        # packs to sample.txt.krvc
"$krvc" sample.txt.krvc restored.txt -d
"$krvc" sample.txt locked.krvc -c -k demo-key # compressed and encrypted
"$krvc" locked.krvc unlocked.txt -d -k demo-key
ls -l sample.txt sample.txt.krvc restored.txt locked.krvc unlocked.txt
status=0
for restored in restored.txt unlocked.txt; do
  if cmp sample.txt "$restored"; then
    echo "$restored is identical to sample.txt"
  else
    echo "$restored is NOT identical to sample.txt" >&2
    status=1
  fi
done
exit $status
