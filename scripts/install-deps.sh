#!/usr/bin/env bash
# Installs what building and testing krvc needs, when it is missing. As root it installs with
# apt-get; otherwise it prints the exact command to run and fails. clang and libclang-rt-dev
# (libFuzzer) build the fuzz harnesses that CI runs; gcc and pkgconf build the C examples
# against the installed library, as its users do.
set -euo pipefail

packages=(cmake ninja-build g++ gcc pkgconf libbz2-dev libdivsufsort-dev libgtest-dev bzip2 gzip groff-base man-db
          dpkg-dev clang-format clang-tidy clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "krvc needs these packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
