#!/usr/bin/env bash
# Measures krvc against bzip2 and against the library limit of its format, on three corpora
# made on this machine: text, binary and random bytes.
#
#   scripts/bench.sh [--size MB] [--runs N] [--build DIR] [--big MB] [--instructions MB]
#                    [--cpu N|none] [--parallel "N ..."]
#
#   --size MB   size of each corpus in MB (10^6 bytes; default 100)
#   --runs N    rounds of every command (default 5); figures are medians over the rounds;
#               0 skips the timed comparison (for --big or --instructions alone)
#   --build DIR Release build folder (default build-bench)
#   --big MB    also pack and unpack a text corpus of MB once, with and without key, and show
#               its peak resident memory next to that of the --size corpus
#   --instructions MB
#               also count, with valgrind's callgrind, the instructions that krvc executes
#               inside the bzip2 library and outside it, on the first MB of each corpus: a
#               figure that, unlike time, does not change with the load of the machine
#   --cpu N     run every timed command on CPU N (taskset; default the last CPU this process
#               may run on), so that no command is moved between cores mid-run; "none" leaves
#               the placement to the system
#   --parallel "N ..."
#               also compare the block workers: krvc -tjN, pbzip2 -pN and lbzip2 -n N packing
#               and unpacking the text and binary corpora, each command pinned to the first N
#               CPUs this process may run on ("all" for every one of them); krvc -tj1 and
#               bzip2 on one CPU are the base of the speed-ups. Example: --parallel "1 2 4 8 all".
#               With it only this comparison runs (and --big or --instructions when given).
#               For each N above 1 it also times "N x krvc -tj1": N separate one-worker runs,
#               each on one of the N CPUs, packing one of N equal parts of the corpus (and
#               unpacking their packed files). No work is shared between them, so their
#               speed-up is what the machine itself gives N CPUs of this work. Each corpus
#               ends with krvc -tjN's time over lbzip2 -n N's and over the N separate runs'.
#   --corpora "K ..."
#               the corpora of the parallel comparison (default "text binary")
#
# Each round runs every command once, in an order that rotates from round to round, so that a
# change in the machine's load hits all commands alike. Times are wall-clock seconds of the
# whole command; each command's output of the round before is removed untimed first, so no
# run pays for freeing another's file. The library limit is the time of the bzip2 stage calls
# alone over the very blocks that krvc makes of the file (library_limit_bench limit); Blowfish
# is compared with `openssl speed` when openssl and its legacy provider are installed.
set -euo pipefail
export LC_ALL=C

cd "$(dirname "$0")/.."
root=$PWD
size_mb=100
runs=5
build=build-bench
big_mb=0
instructions_mb=0
cpu=
parallel=
parallel_corpora="text binary"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --big) big_mb=$2; shift 2 ;;
    --instructions) instructions_mb=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --corpora) parallel_corpora=$2; shift 2 ;;
    -h | --help) sed -n '2,40p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$build" in /*) ;; *) build=$root/$build ;; esac
[ "$runs" -ge 0 ] && [ "$size_mb" -ge 1 ] || { echo "--size must be at least 1, --runs at least 0" >&2; exit 2; }

key="bench key 0123456789"

# The CPUs this process may run on, in ascending order: its affinity mask can leave out low
# numbers, so counting CPUs does not name one of them.
allowed_cpus() {
  sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}
mapfile -t cpus < <(allowed_cpus)
[ ${#cpus[@]} -gt 0 ] || mapfile -t cpus < <(seq 0 $(($(nproc) - 1)))

# The command prefix that pins a command to one CPU.
pin=()
if [ "$cpu" != none ] && command -v taskset >/dev/null; then
  [ -n "$cpu" ] || cpu=${cpus[${#cpus[@]} - 1]}
  pin=(taskset -c "$cpu")
  "${pin[@]}" true || { echo "cannot run on CPU $cpu" >&2; exit 2; }
else
  cpu=none
fi

# --- Build --------------------------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target krvc library_limit_bench >/dev/null 2>&1 || {
  echo "The build failed; library_limit_bench needs Google Benchmark (libbenchmark-dev)." >&2
  cmake --build "$build" --target krvc library_limit_bench
  exit 1
}
cmake --build "$build" --target blowfish_bench >/dev/null 2>&1 || true
krvc=$build/krvc
tool=$build/library_limit_bench
work=$build/bench-data
mkdir -p "$work"

# --- Corpora ------------------------------------------------------------------------------
# Repeats the bytes that the command "$@" writes until `bytes` bytes are written.
fill_to() {
  local bytes=$1 out=$2
  shift 2
  : >"$out.part"
  while [ "$(stat -c %s "$out.part")" -lt "$bytes" ]; do
    local before
    before=$(stat -c %s "$out.part")
    { "$@" || true; } 2>/dev/null | head -c $((bytes - before)) >>"$out.part" || true
    [ "$(stat -c %s "$out.part")" -gt "$before" ] || { echo "no input for $out" >&2; exit 1; }
  done
  mv "$out.part" "$out"
}

# Text: the licenses, decompressed man pages and C headers, each file list sorted so that the
# corpus is the same on every run on this machine.
text_sources() {
  local share=$1
  cat /usr/share/common-licenses/* 2>/dev/null || true
  find /usr/share/man -type f -name '*.gz' 2>/dev/null | sort | xargs -r zcat -f 2>/dev/null |
    head -c "$share" || true
  find /usr/include -type f -name '*.h' 2>/dev/null | sort | xargs -r cat 2>/dev/null || true
}
binary_sources() {
  find /usr/lib /usr/lib64 -type f -name '*.so*' 2>/dev/null | sort | xargs -r cat 2>/dev/null || true
}

make_corpus() {
  local kind=$1 mb=$2 out=$work/$1-$2MB
  local bytes=$((mb * 1000000))
  if [ ! -f "$out" ] || [ "$(stat -c %s "$out")" -ne "$bytes" ]; then
    case "$kind" in
      text) fill_to "$bytes" "$out" text_sources $((bytes * 6 / 10)) ;;
      binary) fill_to "$bytes" "$out" binary_sources ;;
      random) "$tool" random "$bytes" 20261218 "$out" ;;
    esac
  fi
  echo "$out"
}

# --- Measuring ------------------------------------------------------------------------------
have_time=0
[ -x /usr/bin/time ] && /usr/bin/time -v true >/dev/null 2>&1 && have_time=1

# run NAME STDOUT COMMAND...: runs the command once and appends "wall_seconds peak_kb
# cpu_seconds" to NAME.times.
run() {
  local name=$1 stdout=$2
  shift 2
  local result=$work/.measure rss=$work/.rss
  if [ "$have_time" = 1 ]; then
    "${pin[@]}" "$tool" measure "$result" /usr/bin/time -v -o "$rss" "$@" >"$stdout" ||
      { echo "failed: $*" >&2; exit 1; }
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$rss")
  else
    "${pin[@]}" "$tool" measure "$result" "$@" >"$stdout" || { echo "failed: $*" >&2; exit 1; }
    peak=$(sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p' "$result")
  fi
  seconds=$(sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' "$result")
  cpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' "$result")
  echo "$seconds $peak $cpu" >>"$work/$name.times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of() { awk '{ print $1 }' "$work/$1.times" | median; }
cpu_median_of() { awk '{ print $3 }' "$work/$1.times" | median; }
peak_of() { awk '$2 > m { m = $2 } END { print m + 0 }' "$work/$1.times"; }

label_of() {
  case "$1" in
    krvc_c) echo "krvc -c" ;;
    krvc_ck) echo "krvc -c -k" ;;
    krvc_d) echo "krvc -d" ;;
    krvc_dk) echo "krvc -d -k" ;;
  esac
}

# The commands of one corpus, by name.
command_of() {
  local name=$1 f=$2
  case "$name" in
    krvc_c) rm -f "$f.krvc" && run "$name" /dev/null "$krvc" "$f" "$f.krvc" -c -o ;;
    krvc_ck) rm -f "$f.k.krvc" && run "$name" /dev/null "$krvc" "$f" "$f.k.krvc" -c -o -k "$key" ;;
    krvc_d) rm -f "$f.out" && run "$name" /dev/null "$krvc" "$f.krvc" "$f.out" -d -o ;;
    krvc_dk) rm -f "$f.k.out" && run "$name" /dev/null "$krvc" "$f.k.krvc" "$f.k.out" -d -o -k "$key" ;;
    bzip2_c) rm -f "$f.bz2" && run "$name" "$f.bz2" bzip2 -9 -c "$f" ;;
    bzip2_d) rm -f "$f.bz2.out" && run "$name" "$f.bz2.out" bzip2 -d -c "$f.bz2" ;;
    limit)
      run "$name" "$work/.limit" "$tool" limit "$f" "$key"
      cat "$work/.limit" >>"$work/limit.lines"
      ;;
  esac
}

limit_median() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" "$work/limit.lines" | median; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%8.2f", b / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%6.3f", a / b }'; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
# Prints the names given after $1, rotated left by $1 places, one a line: each round starts the
# commands at another one, so no command always runs right after the same other one.
rotated() {
  local step=$1
  shift
  local names=("$@") i
  for ((i = 0; i < ${#names[@]}; i++)); do echo "${names[(i + step) % ${#names[@]}]}"; done
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo) memory"
echo "corpora of $size_mb MB, $runs rounds, medians, commands on CPU $cpu; load at start: $(load)"

# The first round packs in the fixed order, because unpacking needs the packed files.
names=(krvc_c krvc_ck bzip2_c krvc_d krvc_dk bzip2_d limit)
kinds=(text binary random)
[ "$runs" = 0 ] || [ -n "$parallel" ] && kinds=()
for kind in "${kinds[@]}"; do
  f=$(make_corpus "$kind" "$size_mb")
  bytes=$(stat -c %s "$f")
  rm -f "$work"/*.times "$work/limit.lines"
  for ((round = 0; round < runs; round++)); do
    mapfile -t order < <(rotated "$round" "${names[@]}")
    for name in "${order[@]}"; do command_of "$name" "$f"; done
    if [ "$round" = 0 ]; then
      for out in "$f.out" "$f.k.out" "$f.bz2.out"; do
        cmp -s "$f" "$out" || { echo "$out differs from $f" >&2; exit 1; }
      done
    fi
  done

  lc=$(limit_median compress_s)
  ld=$(limit_median extract_s)
  lcc=$(limit_median compress_cpu_s)
  ldc=$(limit_median extract_cpu_s)
  lec=$(sum "$lc" "$(limit_median encrypt_s)")
  ldx=$(sum "$ld" "$(limit_median decrypt_s)")
  lecc=$(sum "$lcc" "$(limit_median encrypt_cpu_s)")
  ldxc=$(sum "$ldc" "$(limit_median decrypt_cpu_s)")
  bc=$(median_of bzip2_c)
  bd=$(median_of bzip2_d)
  echo
  echo "== $kind: $bytes bytes ($(basename "$f")), load now $(load)"
  printf '%-22s %8s %7s %7s %7s %8s %9s %11s %8s\n' command "wall s" MB/s /limit /bzip2 "cpu s" \
    cpu/limit "packed B" "peak KB"
  # line LABEL WALL CPU LIMIT_WALL LIMIT_CPU BZIP2_WALL PACKED PEAK
  line() {
    printf '%-22s %8.3f %s %7s %7s %8.3f %9s %11s %8s\n' "$1" "$2" "$(mbs "$bytes" "$2")" \
      "$(ratio "$2" "$4")" "$([ "$6" = - ] && echo - || ratio "$2" "$6")" "$3" "$(ratio "$3" "$5")" \
      "$7" "$8"
  }
  show() {
    line "$1" "$(median_of "$2")" "$(cpu_median_of "$2")" "$3" "$4" "$5" "$6" "$(peak_of "$2")"
  }
  show "krvc -c" krvc_c "$lc" "$lcc" "$bc" "$(stat -c %s "$f.krvc")"
  show "krvc -c -k" krvc_ck "$lc" "$lcc" "$bc" "$(stat -c %s "$f.k.krvc")"
  show "krvc -d" krvc_d "$ld" "$ldc" "$bd" -
  show "krvc -d -k" krvc_dk "$ld" "$ldc" "$bd" -
  show "bzip2 -9 -c" bzip2_c "$lc" "$lcc" "$bc" "$(stat -c %s "$f.bz2")"
  show "bzip2 -d -c" bzip2_d "$ld" "$ldc" "$bd" -
  line "limit compress" "$lc" "$lcc" "$lc" "$lcc" "$bc" \
    "$(sed -n 's/.* stream_bytes=\([0-9]*\).*/\1/p' "$work/limit.lines" | head -1)" -
  line "limit extract" "$ld" "$ldc" "$ld" "$ldc" "$bd" - -
  line "limit compress+encrypt" "$lec" "$lecc" "$lc" "$lcc" "$bc" \
    "$(sed -n 's/.* payload_bytes=\([0-9]*\).*/\1/p' "$work/limit.lines" | head -1)" -
  line "limit decrypt+extract" "$ldx" "$ldxc" "$ld" "$ldc" "$bd" - -
  rm -f "$f.out" "$f.k.out" "$f.bz2.out"
done

# --- Block workers against pbzip2 and lbzip2 -----------------------------------------------
# For each N: krvc -tjN, pbzip2 -pN and lbzip2 -n N pinned to the first N allowed CPUs, in
# rounds whose order rotates; pbzip2 and lbzip2 unpack their own files. The speed-ups are to
# krvc -tj1 and to bzip2, both on the first CPU alone.
if [ -n "$parallel" ] && [ "$runs" -gt 0 ]; then
  missing=()
  for p in pbzip2 lbzip2; do command -v "$p" >/dev/null || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; }
    else
      echo "the parallel comparison needs: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  counts=()
  for n in $parallel; do
    [ "$n" = all ] && n=${#cpus[@]}
    [ "$n" -ge 1 ] && [ "$n" -le ${#cpus[@]} ] || { echo "no $n CPUs to run on" >&2; exit 2; }
    counts+=("$n")
  done
  [[ " ${counts[*]} " == *" 1 "* ]] || counts=(1 "${counts[@]}")
  first_cpus() { local IFS=,; echo "${cpus[*]:0:$1}"; }
  # prun NAME N STDOUT COMMAND...: run pinned to the first N CPUs.
  prun() {
    local name=$1 n=$2
    shift 2
    local saved=("${pin[@]}")
    pin=(taskset -c "$(first_cpus "$n")")
    run "$name" "$@"
    pin=("${saved[@]}")
  }
  pcommand() {
    local name=$1 f=$2 n=${1##*_}
    case "$name" in
      krvcc_*) rm -f "$f.p$n.krvc" && prun "$name" "$n" /dev/null "$krvc" "$f" "$f.p$n.krvc" -c -o "-tj$n" ;;
      krvcd_*) rm -f "$f.p$n.out" && prun "$name" "$n" /dev/null "$krvc" "$f.p1.krvc" "$f.p$n.out" -d -o "-tj$n" ;;
      pbzipc_*) rm -f "$f.pb$n.bz2" && prun "$name" "$n" "$f.pb$n.bz2" pbzip2 -9 -c "-p$n" "$f" ;;
      pbzipd_*) rm -f "$f.pb$n.out" && prun "$name" "$n" "$f.pb$n.out" pbzip2 -d -c "-p$n" "$f.pb1.bz2" ;;
      lbzipc_*) rm -f "$f.lb$n.bz2" && prun "$name" "$n" "$f.lb$n.bz2" lbzip2 -9 -c -n "$n" "$f" ;;
      lbzipd_*) rm -f "$f.lb$n.out" && prun "$name" "$n" "$f.lb$n.out" lbzip2 -d -c -n "$n" "$f.lb1.bz2" ;;
      partc_*) rm -f "$f.parts$n"/*.krvc && prun "$name" "$n" /dev/null bash -c "$parts_script" \
        parts "$krvc" "$f.parts$n" c "${cpus[@]:0:$n}" ;;
      partd_*) rm -f "$f.parts$n"/*.out && prun "$name" "$n" /dev/null bash -c "$parts_script" \
        parts "$krvc" "$f.parts$n" d "${cpus[@]:0:$n}" ;;
      bzipc_1) rm -f "$f.b.bz2" && prun "$name" 1 "$f.b.bz2" bzip2 -9 -c "$f" ;;
      bzipd_1) rm -f "$f.b.out" && prun "$name" 1 "$f.b.out" bzip2 -d -c "$f.b.bz2" ;;
    esac
  }
  # N one-worker runs side by side, part k on CPU k of the list; fails when any of them fails.
  # shellcheck disable=SC2016 # expanded by the inner shell
  parts_script='krvc=$1 dir=$2 mode=$3; shift 3; pids=(); k=0
    for cpu in "$@"; do
      p=$dir/part$(printf %03d "$k")
      if [ "$mode" = c ]; then taskset -c "$cpu" "$krvc" "$p" "$p.krvc" -c -o -tj1 &
      else taskset -c "$cpu" "$krvc" "$p.krvc" "$p.out" -d -o -tj1 & fi
      pids+=("$!"); k=$((k + 1))
    done
    rc=0; for pid in "${pids[@]}"; do wait "$pid" || rc=1; done; exit "$rc"'
  echo
  echo "== block workers: N = ${counts[*]} CPUs of ${cpus[*]}, $runs rounds, medians; load $(load)"
  for kind in $parallel_corpora; do
    f=$(make_corpus "$kind" "$size_mb")
    bytes=$(stat -c %s "$f")
    rm -f "$work"/*.times
    pnames=(bzipc_1 bzipd_1)
    for n in "${counts[@]}"; do
      pnames+=("krvcc_$n" "pbzipc_$n" "lbzipc_$n")
      [ "$n" -gt 1 ] && pnames+=("partc_$n")
    done
    for n in "${counts[@]}"; do
      pnames+=("krvcd_$n" "pbzipd_$n" "lbzipd_$n")
      [ "$n" -gt 1 ] && pnames+=("partd_$n")
    done
    # The parts, cut at line ends; the first round packs them before unpacking them.
    for n in "${counts[@]}"; do
      [ "$n" -gt 1 ] || continue
      rm -rf "$f.parts$n" && mkdir "$f.parts$n"
      split -n "l/$n" -a 3 -d "$f" "$f.parts$n/part"
    done
    for ((round = 0; round < runs; round++)); do
      # The first round keeps packing in front of unpacking, which reads its files.
      mapfile -t order < <(rotated $((round * 3)) "${pnames[@]}")
      for name in "${order[@]}"; do pcommand "$name" "$f"; done
      if [ "$round" = 0 ]; then
        for n in "${counts[@]}"; do
          cmp -s "$f.p1.krvc" "$f.p$n.krvc" || { echo "krvc -tj$n packed other bytes" >&2; exit 1; }
          for out in "$f.p$n.out" "$f.pb$n.out" "$f.lb$n.out"; do
            cmp -s "$f" "$out" || { echo "$out differs from $f" >&2; exit 1; }
          done
          [ "$n" -gt 1 ] || continue
          for p in "$f.parts$n"/part???; do
            if ! cmp -s "$p" "$p.out"; then
              echo "the parts of $n one-worker runs differ" >&2
              exit 1
            fi
          done
        done
      fi
    done
    k1c=$(median_of krvcc_1)
    k1d=$(median_of krvcd_1)
    b1c=$(median_of bzipc_1)
    b1d=$(median_of bzipd_1)
    echo
    echo "== $kind: $bytes bytes, load now $(load); x: speed-up to krvc -tj1 / to bzip2 on 1 CPU"
    printf '%-4s %-14s %8s %7s %7s %7s %8s  %8s %7s %7s %7s %8s\n' N command "pack s" x-tj1 \
      x-bzip2 /pbzip2 "peak KB" "unpack s" x-tj1 x-bzip2 /pbzip2 "peak KB"
    for n in "${counts[@]}"; do
      pc=$(median_of "pbzipc_$n")
      pd=$(median_of "pbzipd_$n")
      for t in krvc pbzip lbzip; do
        case "$t" in
          krvc) label="krvc -tj$n" ;;
          pbzip) label="pbzip2 -p$n" ;;
          lbzip) label="lbzip2 -n $n" ;;
        esac
        c=$(median_of "${t}c_$n")
        d=$(median_of "${t}d_$n")
        printf '%-4s %-14s %8.3f %7s %7s %7s %8s  %8.3f %7s %7s %7s %8s\n' "$n" "$label" \
          "$c" "$(ratio "$k1c" "$c")" "$(ratio "$b1c" "$c")" "$(ratio "$c" "$pc")" \
          "$(peak_of "${t}c_$n")" "$d" "$(ratio "$k1d" "$d")" "$(ratio "$b1d" "$d")" \
          "$(ratio "$d" "$pd")" "$(peak_of "${t}d_$n")"
      done
      [ "$n" -gt 1 ] || continue
      c=$(median_of "partc_$n")
      d=$(median_of "partd_$n")
      printf '%-4s %-14s %8.3f %7s %7s %7s %8s  %8.3f %7s %7s %7s %8s\n' "$n" "$n x krvc -tj1" \
        "$c" "$(ratio "$k1c" "$c")" "$(ratio "$b1c" "$c")" "$(ratio "$c" "$pc")" - \
        "$d" "$(ratio "$k1d" "$d")" "$(ratio "$b1d" "$d")" "$(ratio "$d" "$pd")" -
    done
    printf '%-4s %-14s %8.3f %7s %7s %7s %8s  %8.3f %7s %7s %7s %8s\n' 1 "bzip2" "$b1c" "" "" "" \
      "$(peak_of bzipc_1)" "$b1d" "" "" "" "$(peak_of bzipd_1)"
    # The ratios that packing's goals name: krvc -tjN to lbzip2 -n N, and to N one-worker runs.
    echo
    printf '%-4s %14s %14s %14s %14s\n' N "pack /lbzip2" "unpack /lbzip2" "pack /N runs" \
      "unpack /N runs"
    for n in "${counts[@]}"; do
      c=$(median_of "krvcc_$n")
      d=$(median_of "krvcd_$n")
      pc=- pd=-
      if [ "$n" -gt 1 ]; then
        pc=$(ratio "$c" "$(median_of "partc_$n")")
        pd=$(ratio "$d" "$(median_of "partd_$n")")
      fi
      printf '%-4s %14s %14s %14s %14s\n' "$n" "$(ratio "$c" "$(median_of "lbzipc_$n")")" \
        "$(ratio "$d" "$(median_of "lbzipd_$n")")" "$pc" "$pd"
    done
    rm -f "$f".p*.out "$f".pb*.out "$f".lb*.out "$f".b.out
    rm -rf "$f".parts*
  done
fi

# --- Blowfish against openssl ---------------------------------------------------------------
echo
if [ "$runs" = 0 ] || [ -n "$parallel" ]; then
  :
elif [ -x "$build/blowfish_bench" ] && openssl speed -provider legacy -provider default -evp bf-cbc \
  -bytes 1048576 -seconds 1 -mr >/dev/null 2>&1; then
  rm -f "$work"/bf_*.times
  for ((round = 0; round < runs; round++)); do
    "${pin[@]}" "$build/blowfish_bench" --benchmark_filter=Chained --benchmark_format=csv 2>/dev/null |
      awk -F, -v dir="$work" '/Encrypt/ { print $6 >> (dir "/bf_ours_enc.times") }
                              /Decrypt/ { print $6 >> (dir "/bf_ours_dec.times") }'
    for dir in enc dec; do
      flag=
      [ "$dir" = dec ] && flag=-decrypt
      "${pin[@]}" openssl speed -provider legacy -provider default -evp bf-cbc -bytes 1048576 -seconds 1 \
        -mr $flag 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' >>"$work/bf_openssl_$dir.times"
    done
  done
  echo "== Blowfish over 1 MB (MB/s, medians of $runs)"
  for dir in enc dec; do
    ours=$(awk '{ print $1 }' "$work/bf_ours_$dir.times" | median)
    theirs=$(awk '{ print $1 }' "$work/bf_openssl_$dir.times" | median)
    label=$([ "$dir" = enc ] && echo encrypt || echo decrypt)
    printf '%-8s krvc chained %8.2f   openssl bf-cbc %8.2f   ratio %s\n' "$label" \
      "$(awk -v v="$ours" 'BEGIN { print v / 1e6 }')" "$(awk -v v="$theirs" 'BEGIN { print v / 1e6 }')" \
      "$(ratio "$ours" "$theirs")"
  done
else
  echo "== Blowfish: skipped (needs blowfish_bench and openssl with its legacy provider)"
fi

# --- Instructions inside and outside the library -------------------------------------------
# Counted on a prefix of each corpus. Outside the library are the record cutting, framing,
# piece handling, the cipher (with -k) and the calls into the C library and the kernel's entry.
if [ "$instructions_mb" -gt 0 ]; then
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    echo
    echo "== instructions (callgrind), first $instructions_mb MB of each corpus"
    printf '%-8s %-12s %15s %15s %9s\n' corpus command total "in libbz2" outside
    for kind in text binary random; do
      src=$(make_corpus "$kind" "$size_mb")
      f=$work/$kind-prefix
      head -c $((instructions_mb * 1000000)) "$src" >"$f"
      for name in krvc_c krvc_ck krvc_d krvc_dk; do
        case "$name" in
          krvc_c) args=("$f" "$f.krvc" -c -o) entry=BZ2_bzCompress label="krvc -c" ;;
          krvc_ck) args=("$f" "$f.k.krvc" -c -o -k "$key") entry=BZ2_bzCompress label="krvc -c -k" ;;
          krvc_d) args=("$f.krvc" "$f.out" -d -o) entry=BZ2_bzDecompress label="krvc -d" ;;
          krvc_dk) args=("$f.k.krvc" "$f.k.out" -d -o -k "$key") entry=BZ2_bzDecompress label="krvc -d -k" ;;
        esac
        valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$krvc" "${args[@]}" \
          >/dev/null 2>&1 || { echo "failed under valgrind: krvc ${args[*]}" >&2; exit 1; }
        report=$(callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null)
        total=$(echo "$report" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }')
        inside=$(echo "$report" | awk -v e="$entry" '$0 ~ ":" e " " { gsub(",", "", $1); s += $1 } END { printf "%.0f\n", s }')
        printf '%-8s %-12s %15s %15s %8.2f%%\n' "$kind" "$label" "$total" "$inside" \
          "$(awk -v t="$total" -v i="$inside" 'BEGIN { print 100 * (t - i) / t }')"
      done
      cmp -s "$f" "$f.out" && cmp -s "$f" "$f.k.out" || { echo "unpacked $f differs" >&2; exit 1; }
      rm -f "$f" "$f".*
    done
  else
    echo "== instructions: skipped (needs valgrind)"
  fi
fi

# --- Peak memory for a large input ---------------------------------------------------------
# One run of each krvc command on the text corpus of --size and on the one of --big: the
# engine's buffers are fixed, so the peaks should not differ by more than a little.
if [ "$big_mb" -gt 0 ]; then
  small=$(make_corpus text "$size_mb")
  large=$(make_corpus text "$big_mb")
  echo
  echo "== peak resident memory (KB), one run each"
  printf '%-12s %14s %14s %10s\n' command "text ${size_mb} MB" "text ${big_mb} MB" difference
  for f in "$small" "$large"; do
    rm -f "$work"/*.times
    for name in krvc_c krvc_ck krvc_d krvc_dk; do command_of "$name" "$f"; done
    cmp -s "$f" "$f.out" && cmp -s "$f" "$f.k.out" || { echo "unpacked $f differs" >&2; exit 1; }
    for name in krvc_c krvc_ck krvc_d krvc_dk; do
      echo "$(peak_of "$name")" >>"$work/peak_$name"
    done
    rm -f "$f.out" "$f.k.out"
  done
  for name in krvc_c krvc_ck krvc_d krvc_dk; do
    read -r -d '' a b <"$work/peak_$name" || true
    printf '%-12s %14s %14s %10s\n' "$(label_of "$name")" "$a" "$b" "$((b - a))"
    rm -f "$work/peak_$name"
  done
  rm -f "$large.krvc" "$large.k.krvc"
fi

# With --runs 0 only the sections asked for besides the timed comparison run.
echo
echo "load at end: $(load)"
