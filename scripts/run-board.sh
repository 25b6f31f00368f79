#!/usr/bin/env bash
# Builds the board and boots it on its default image (made on first use in board-images/).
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
exec "$board" info "$image"
