#!/usr/bin/env bash
# Every outside command that the tests, scripts/run-board.sh and the scripts beside it run comes
# from a package scripts/install-deps.sh installs (or from an essential package every Debian has),
# so that the two commands of README.md work on a fresh machine. A command missing here, or a
# package dropped from the list, fails this test.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

commands=(
  # the board's export and the end-to-end tests' disk tools
  nbdkit nbdinfo nbdcopy qemu-img mkfs.ext4 e2fsck debugfs fio
  # the wear map's test and the tools' cross-checks
  rsvg-convert python3 openssl
  # the build and the formatting check
  cmake ninja g++ clang-format git
  # scripts/fullsize-fill.sh and scripts/torture-sweep.sh
  bc parallel
)

mapfile -t listed < <(bash "$root/scripts/install-deps.sh" --list)
is_listed() {
  local p
  for p in "${listed[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}

# Everything the listed packages pull in (g++ -> g++-12, python3 -> python3.11-minimal ...).
pulled=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${listed[@]}" 2>/dev/null | sed -n 's/^ *\(Pre\)\{0,1\}Depends: //p' | sort -u)

failed=0
for c in "${commands[@]}"; do
  # The system's own command, not one a user's PATH puts first (pyenv shims, /usr/local).
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$c") || {
    echo "FAIL: $c is not installed"
    failed=1
    continue
  }
  # The package owning the file (merged /usr: the path as found, the resolved one, both forms).
  pkg=""
  for f in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    pkg=$(dpkg -S "$f" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] && break
  done
  pkg=${pkg%%,*}
  if [ -z "$pkg" ]; then
    echo "FAIL: no package owns $path ($c)"
    failed=1
  elif ! is_listed "$pkg" && ! grep -qx "$pkg" <<<"$pulled" \
    && [ "$(dpkg-query -W -f='${Essential}' "$pkg" 2>/dev/null)" != yes ]; then
    echo "FAIL: $c comes from package $pkg, which scripts/install-deps.sh does not install"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "every command's package is installed by scripts/install-deps.sh"
exit $failed
