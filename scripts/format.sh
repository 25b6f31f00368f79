#!/usr/bin/env bash
# Formats every C++ source of the tree with the tree's .clang-format; with --check it changes
# nothing and lists the files that are not formatted (exit 1 when there are any).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files --cached --others --exclude-standard \
    '*.cpp' '*.h' '*.hpp' '*.cc' | grep -v '^build/')
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--check" ]; then
    bad=()
    for f in "${files[@]}"; do
        [ -f "$f" ] || continue
        if ! clang-format --style=file "$f" | cmp -s - "$f"; then bad+=("$f"); fi
    done
    if [ ${#bad[@]} -gt 0 ]; then
        echo "not formatted (run scripts/format.sh):"
        printf '  %s\n' "${bad[@]}"
        exit 1
    fi
    exit 0
fi
for f in "${files[@]}"; do [ -f "$f" ] && clang-format --style=file -i "$f"; done
exit 0
