#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the board need, when any is missing.
# As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
# `install-deps.sh --list` prints the packages, one a line, and installs nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl python3 python3-crcmod clang-format git
  # the board: its command line, its NBD export, and the disk tools of its end-to-end tests
  libcli11-dev nlohmann-json3-dev nbdkit nbdkit-plugin-dev libnbd-bin libnbd-dev fio e2fsprogs qemu-utils
  # the wear map's test renders its picture
  librsvg2-bin
  # scripts/fullsize-fill.sh times its steps with bc; scripts/torture-sweep.sh runs GNU parallel
  bc parallel
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing packages; run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
