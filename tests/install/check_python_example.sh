#!/usr/bin/env bash
# Runs the Python example, which reaches libkrvc.so through ctypes alone, on a small file:
# without a key its packed file is byte for byte what krvc writes for `krvc -c`; with a key
# krvc unpacks it to the original; the example's own round trip gives back the same bytes.
# Usage: check_python_example.sh <python3> <libkrvc.so> <krvc> <pack_file.py>
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
python=$1
library=$2
krvc=$3
example=$4
make_temp_dir
cd "$tmp" || fail "cannot enter $tmp"
{ seq 1 40000; head -c 100000 /dev/urandom; } >input.txt

"$krvc" input.txt tool.krvc -c || fail "krvc cannot pack"
for key in "" "a key for python"; do
  rm -f python.krvc restored.txt
  KRVC_LIBRARY=$library "$python" "$example" input.txt python.krvc ${key:+"$key"} >run.log 2>&1 ||
    fail "the example failed with $? (key '$key'):"$'\n'"$(cat run.log)"
  grep -q 'the same bytes$' run.log || fail "the example's round trip differs:"$'\n'"$(cat run.log)"
  if [ -z "$key" ]; then
    cmp -s python.krvc tool.krvc || fail "the example packed other bytes than krvc -c"
  else
    grep -q 'key needed: yes' run.log || fail "the listing says no key is needed:"$'\n'"$(cat run.log)"
    "$krvc" python.krvc restored.txt -d -k "$key" && cmp -s restored.txt input.txt ||
      fail "krvc does not unpack the example's encrypted file"
  fi
done
echo "the Python example packs what krvc packs and round-trips with and without a key"
