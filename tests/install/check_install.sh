#!/usr/bin/env bash
# Installs the build tree into a staging prefix inside a temporary directory and
# checks the installed program (runs, prints its help under its own name) and the
# installed man page (gzip without name or time stamp, the page unchanged), the licence and
# the libbzip2 notice (unchanged).
# Usage: check_install.sh <cmake> <build dir> <krvc.1> <source dir>
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
cmake=$1
build=$2
page=$3
source=$4
make_temp_dir
stage=$tmp/stage

"$cmake" --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install failed:"$'\n'"$(cat "$tmp/install.log")"

bin=$stage/bin/krvc
[ -x "$bin" ] || fail "no executable at bin/krvc"
"$bin" -h >"$tmp/stdout" 2>"$tmp/stderr" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "krvc -h exited with $rc"
first=$(head -n 1 "$tmp/stderr")
[ "$first" = "Help-Text von Programm krvc" ] ||
  fail "first help line is '$first', expected 'Help-Text von Programm krvc'"
[ ! -s "$tmp/stdout" ] || fail "krvc -h wrote to the standard output, which carries only data"

man=$stage/share/man/man1/krvc.1.gz
[ -f "$man" ] || fail "no man page at share/man/man1/krvc.1.gz"
gzip -t "$man" 2>/dev/null || fail "share/man/man1/krvc.1.gz is not a valid gzip file"
gzip -dc "$man" | cmp -s - "$page" || fail "the installed man page differs from $page"
# gzip header: byte 3 holds the flags (bit 3: original name stored), bytes 4-7 the time stamp.
read -r -a head <<<"$(od -An -tu1 -N8 "$man")"
(( (head[3] & 8) == 0 )) || fail "the man page's gzip header stores a file name"
(( head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] == 0 )) ||
  fail "the man page's gzip header stores a time stamp"
for f in LICENSE LICENSES/libbzip2.txt; do
  doc=share/doc/krvc/$(basename "$f")
  [ -f "$stage/$doc" ] || fail "no $doc"
  cmp -s "$stage/$doc" "$source/$f" || fail "the installed $doc differs from $f"
done
echo "staged install: bin/krvc -h, share/man/man1/krvc.1.gz and share/doc/krvc/ are correct"
