# Sourced by the install checks: strict mode, the one way they report a failure, a temporary
# directory that goes away when the check ends, and the test for the tools a check needs.
# shellcheck shell=bash
set -uo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Makes the directory $tmp, removed when the script exits.
make_temp_dir() {
  tmp=$(mktemp -d) || fail "cannot create a temporary directory"
  trap 'rm -rf "$tmp"' EXIT
}

# Fails unless every named program is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
  done
}
