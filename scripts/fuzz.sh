#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (address and undefined-behaviour sanitizers) and
# runs every harness for the given number of seconds (default 60), all at once, each starting
# from its seed corpus in fuzz/corpus/<target>/. New inputs go to the build folder, never into
# the seed corpus. Prints executions and findings per harness; fails when any harness found
# something (crash, hang, leak, out-of-memory), whose input is then kept under
# $build/fuzz-artifacts/<target>/.
#   scripts/fuzz.sh [seconds] [target...]     targets: the fuzz/*_fuzzer.cpp names (block_sort, bzip2,
#                                             bzip2_writer, header, options, roundtrip, unpack)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${KRVC_FUZZ_BUILD_DIR:-build-fuzz}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; the fuzz harnesses need clang and libFuzzer" >&2
  exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzzer.cpp; do
    t=$(basename "$f" _fuzzer.cpp)
    targets+=("$t")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKRVC_FUZZ=ON -DKRVC_SANITIZE=ON \
  -DKRVC_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  # A hang counts as a crash: no single input may take longer than 10 seconds.
  "$build/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}" || true
  log="$build/fuzz-$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^stat::.*//; s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  # Crashes, sanitizer reports, hangs (timeout-), leaks and memory blow-ups are findings. A
  # slow unit (over 10 s once, but under the timeout) is kept and shown for a second look: a
  # loaded machine produces them too.
  findings=$(find "$build/fuzz-artifacts/$t" -type f \( -name 'crash-*' -o -name 'timeout-*' \
    -o -name 'leak-*' -o -name 'oom-*' \) | wc -l)
  slow=$(find "$build/fuzz-artifacts/$t" -type f -name 'slow-unit-*' | wc -l)
  printf '%-10s executions %-10s seconds %-5s findings %s  slow units %s\n' "$t" "${runs:-?}" \
    "${took:-?}" "$findings" "$slow"
  if [ "$findings" -ne 0 ] || [ -z "$runs" ]; then
    status=1
    echo "  see $log and $build/fuzz-artifacts/$t/" >&2
    grep -m5 -E 'ERROR|FINDING|SUMMARY' "$log" >&2 || true
  fi
done
exit $status
