#!/usr/bin/env bash
# Builds the board and boots it on its default image (made on first use in board-images/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target cx41board
exec build/release/board/cx41board demo "$@"
