#!/usr/bin/env bash
# Checks the man page: man and groff format it without a single warning, and its
# EXIT STATUS list shows every result code with exactly the message the program
# prints for it.
# Usage: check_manpage.sh <krvc.1> <result_code.cpp>
source "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"
page=$1
table=$2
[ -f "$page" ] || fail "no man page at $page"
[ -f "$table" ] || fail "no result-code table at $table"
need_tools groff

out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $out"
[ -z "$out" ] || fail "groff warnings:"$'\n'"$out"
if command -v man >/dev/null; then
  out=$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $out"
  [ -z "$out" ] || fail "man warnings:"$'\n'"$out"
fi

# Rendered wide, so that no entry of the code list is broken; blanks collapsed.
rendered=$(groff -man -Tascii -rLL=250n -P-cbou "$page" 2>/dev/null | sed -e 's/^ *//' -e 's/  */ /g')

# Rows of the message table look like:  {22, "Output-file is already existing"},
rows=$(sed -n 's/^ *{\(-\{0,1\}[0-9][0-9]*\), "\(.*\)"},.*$/\1\t\2/p' "$table")
count=$(printf '%s\n' "$rows" | grep -c .)
[ "$count" -ge 30 ] || fail "could read only $count rows of the message table in $table"

missing=0
checked=0
while IFS=$'\t' read -r code message; do
  case $code in 1|2|3|4) continue ;; esac   # bzip2 status values, never shown as failures
  # A here-string, not a pipe: grep -q stops reading at the first match, and under pipefail
  # the writer's SIGPIPE would count as a miss.
  if ! grep -qxF -- "$code $message" <<<"$rendered" &&
     ! grep -qF -- "$code $message (" <<<"$rendered"; then
    echo "missing or different in the man page: $code $message" >&2
    missing=1
  fi
  checked=$((checked + 1))
done <<<"$rows"
[ "$missing" -eq 0 ] || fail "the man page's result codes differ from the program's"
echo "man page formats cleanly and lists the $checked result codes with their messages"
