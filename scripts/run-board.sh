#!/usr/bin/env bash
# Builds the board if needed, makes board-images/default.nand on first run (a 256 MiB two-plane
# SLC chip), and serves its storage over NBD on a Unix socket until Ctrl-C, which shuts the board
# down cleanly. Arguments are passed to `cx41board serve` (e.g. --port 10809).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target cx41board
board=build/release/board/cx41board
image=board-images/default.nand
if [ ! -e "$image" ]; then
  mkdir -p "$(dirname "$image")"
  "$board" make "$image"
fi
if [ $# -eq 0 ]; then
  set -- --socket board-images/default.sock
fi
exec "$board" serve "$image" "$@"
