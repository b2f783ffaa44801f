#!/usr/bin/env bash
# Runs a fixed list of command lines against two krvc binaries and compares, case by case,
# the exit code, standard output, standard error and the files left behind. Both binaries run
# as the same path and in the same working folder, so names in traces agree. Files packed
# with a key carry the clock (even their size varies), so only their presence is compared.
#   scripts/compare_cli.sh OLD_KRVC NEW_KRVC
# Needs `script` (util-linux) for the cases that need a terminal.
set -uo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
root=$(mktemp -d /tmp/krvc-compare.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/fixtures" "$root/results"

# The fixtures, made once with the old binary so that both sides read the same bytes.
fx=$root/fixtures
for i in $(seq 1 400); do echo "line $i of the text, with some words to pack: $((i * 7919 % 1000))"; done >"$fx/text.txt"
printf 'a\r\nb\r\nc\r\n' >"$fx/dos.txt"
: >"$fx/empty.txt"
head -c 20000 /dev/zero | tr '\0' 'x' >"$fx/x.dat"
"$old" -c "$fx/text.txt" "$fx/packed.krvc" >/dev/null 2>&1
"$old" -c -k secretkey1 "$fx/text.txt" "$fx/keyed.krvc" >/dev/null 2>&1
cp "$fx/text.txt" "$fx/exists.out"
printf 'not a packed file at all\n' >"$fx/junk.krvc"
cp "$fx/dos.txt" "$fx/stored.txt"
"$old" -c "$fx/stored.txt" "$fx/stored.krvc" >/dev/null 2>&1
rm "$fx/stored.txt"
head -c 300 "$fx/packed.krvc" >"$fx/cut.krvc"
cp "$fx/text.txt" "$fx/$(printf 'tab\tname.txt')"

# One command line a case; K is the binary. Cases with `script` run under a terminal.
cases=(
  'K'
  'K -h'
  'K -x text.txt'
  'K -c text.txt out.krvc'
  'K -c text.txt'
  'K text.txt out.krvc'
  'K -d packed.krvc back.txt'
  'K packed.krvc back.txt'
  'K -d packed.krvc'
  'K -d stored.krvc'
  'K -d -tp1 stored.krvc'
  'K -d -stdin < stored.krvc'
  'K -l packed.krvc'
  'K -l keyed.krvc'
  'K -v packed.krvc'
  'K -v -k secretkey1 keyed.krvc'
  'K -v keyed.krvc'
  'K -d -k secretkey1 keyed.krvc back.txt'
  'K -d -k wrongkey11 keyed.krvc back.txt'
  'K -d keyed.krvc back.txt'
  'K -c -k abc text.txt out.krvc'
  'K -c -k secretkey1 text.txt k.krvc'
  'K -c -stdin -stdout < text.txt > out.krvc'
  'K -d -stdin -stdout < packed.krvc > back.txt'
  'K -c -stdin out.krvc < text.txt'
  'K -c text.txt -stdout > out.krvc'
  'K -d -stdin back.txt < packed.krvc'
  'K -d packed.krvc -stdout > back.txt'
  'K -l -stdin < packed.krvc'
  'K -v -stdin < packed.krvc'
  'K -stdin -stdout < text.txt > out.krvc'
  'K -c -stdin < text.txt'
  'K -c text.txt exists.out'
  'K -c -o text.txt exists.out'
  'K -c text.txt nodir/out.krvc'
  'K -c missing.txt out.krvc'
  'K -d junk.krvc back.txt'
  'K -c text.txt '"$(printf 'n%.0s' $(seq 1 300))"
  'K -c -tp1 text.txt out.krvc'
  'K -d -tp1 packed.krvc back.txt'
  'K -c -ta1 text.txt out.krvc'
  'K -c -ta2 -ts1 dos.txt out.krvc'
  'K -d -ta2 packed.krvc back.txt'
  'K -c -tc1 text.txt out.krvc'
  'K -c -tk1 -k secretkey1 text.txt k.krvc'
  'K -c -tv1 text.txt out.krvc'
  'K -c -ts1 -b 300 text.txt out.krvc'
  'K -c -tj1 -tb1 -tw0 x.dat out.krvc'
  'K -c -u userdata1 -rec text.txt out.krvc'
  'K -c -textdos dos.txt out.krvc'
  'K -c -bin empty.txt out.krvc'
  'K -d -text packed.krvc back.txt'
  'K -c -d text.txt'
  'K -c -o -o text.txt exists.out'
  'K -c -b255 text.txt out.krvc'
  'K -c -b text.txt out.krvc'
  'K -c -ts5 text.txt out.krvc'
  'K -c -tx1 text.txt out.krvc'
  'K -c text.txt -h'
  'K -c -k'
  'K -c -u "" text.txt out.krvc'
  'K -c -u '"$(printf 'u%.0s' $(seq 1 257))"' text.txt out.krvc'
  'K -c -u '"$(printf 'u%.0s' $(seq 1 256))"' text.txt out.krvc'
  'K -c -text -bin text.txt out.krvc'
  'K -c text.txt out.krvc third'
  'K -c -stdin -stdin out.krvc < text.txt'
  'K -l -k secretkey1 keyed.krvc'
  'K -l -v packed.krvc'
  'K -l packed.krvc back.txt'
  'K -l -c packed.krvc'
  'K -stdin out.krvc < text.txt'
  'K -c -TS1 -TW250 -td1 -tj2 text.txt out.krvc'
  'K -c -tp1 -k secretkey1 text.txt k.krvc'
  'K -c -tp1 -stdin out.krvc < text.txt'
  'K -d -tp1 packed.krvc -stdout > back.txt'
  'K -c -tp1 "$(printf "tab\tname.txt")" out.krvc'
  'K -v -tp1 packed.krvc'
  'K -l -tp1 packed.krvc'
  'K -l -ta1 packed.krvc'
  'K -l cut.krvc'
  'K -l -stdin < cut.krvc'
  'K -v cut.krvc'
  'K -d cut.krvc back.txt'
  'K -l junk.krvc'
  'K -l packed.krvc > /dev/full'
  'K -c text.txt -stdout > /dev/full'
  'K -d -o packed.krvc exists.out'
  'K -d -textde packed.krvc back.txt'
  'K -d -textdedos -tp1 packed.krvc back.txt'
  'K -d -textbin -stdin -stdout < packed.krvc > back.txt'
  'setsid -w K -c -k - text.txt k.krvc < /dev/null'
  'script -qec "K -c -stdin '"$(printf 'n%.0s' $(seq 1 300))"'" /dev/null < /dev/null'
  'script -qec "K -stdin out.krvc" /dev/null < /dev/null'
  'script -qec "K -l -stdin" /dev/null < /dev/null'
  'script -qec "K -d packed.krvc -stdout" /dev/null < /dev/null'
  'script -qec "K -c -stdin out.krvc" /dev/null < /dev/null'
  'script -qec "K -c text.txt -stdout" /dev/null < /dev/null'
  'printf "secretkey1\nsecretkey1\n" | script -qec "K -c -k - text.txt k.krvc" /dev/null'
  'printf "secretkey1\n" | script -qec "K -d -k - keyed.krvc back.txt" /dev/null'
  'printf "secretkey1\nother12345\nx\ny\nz\nw\n" | script -qec "K -c -k - text.txt k.krvc" /dev/null'
)

run_side() {  # side binary
  local side=$1 bin=$2 n=0
  for c in "${cases[@]}"; do
    n=$((n + 1))
    cp "$bin" "$root/bin/krvc"
    rm -rf "$root/work" && cp -r "$fx" "$root/work"
    local out=$root/results/$side/$n
    mkdir -p "$out"
    (cd "$root/work" && timeout 30 bash -c "${c//K/$root/bin/krvc}" >"$out/stdout" 2>"$out/stderr"
     echo $? >"$out/rc")
    (cd "$root/work" && find . -type f | sort | while read -r f; do
       case $f in *k.krvc) echo "$f present" ;; *) echo "$f $(sha256sum <"$f" | cut -c1-16)" ;; esac
     done) >"$out/files"
    sed -i 's/\r$//' "$out/stdout"
  done
  echo "$n"
}

count=$(run_side old "$old")
run_side new "$new" >/dev/null
differ=0
for n in $(seq 1 "$count"); do
  if ! diff -r "$root/results/old/$n" "$root/results/new/$n" >/dev/null; then
    differ=$((differ + 1))
    echo "DIFFERS: case $n: ${cases[$((n - 1))]}"
    diff -r "$root/results/old/$n" "$root/results/new/$n" | head -20
  fi
done
codes=$(cat "$root"/results/old/*/rc | sort -n | uniq | tr '\n' ' ')
echo "$count cases, $differ differ; exit codes seen: $codes"
[ "$differ" -eq 0 ]
