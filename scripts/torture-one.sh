#!/usr/bin/env bash
# One run of a torture sweep (scripts/torture-sweep.sh): makes a fresh image for a chip profile,
# tortures it with one seed and prints one JSON line with what the run found.
#
#   torture-one.sh PROFILE FAULT_RATE MODE SEED OPS SPAN PAIRING
#
# MODE is replayable (every cut at a program or erase, no write pool: the seed repeats exactly)
# or kill (the write pool on, the power also killed in the middle of operations). SPAN 0 tortures
# the whole storage. PAIRING 1 turns on the model's pairing damage. The image's factory bad
# blocks and system area are drawn from the seed, so the printed commands repeat the run.
# Works in a directory of its own under ${TMPDIR:-/tmp}, removed at the end.
set -uo pipefail
[ $# -eq 7 ] || { echo "usage: $0 PROFILE FAULT_RATE MODE SEED OPS SPAN PAIRING" >&2; exit 2; }
profile=$1 rate=$2 mode=$3 seed=$4 ops=$5 span=$6 pairing=$7
root=$(cd "$(dirname "$0")/.." && pwd)
board=${CX41BOARD:-$root/build/release/board/cx41board}

# The image's own settings, drawn from the seed: 0-4 factory bad blocks (fewer where the
# chip's table takes fewer), a system area of
# none, 512 or 1024 sectors.
RANDOM=$seed
bad=$((RANDOM % 5))
areas=(0 512 1024)
area=${areas[$((RANDOM % 3))]}

work=$(mktemp -d "${TMPDIR:-/tmp}/torture-one.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/t.nand
torture_args=(--seed "$seed" --ops "$ops")
[ "$rate" != 0 ] && torture_args+=(--fault-rate "$rate")
[ "$span" != 0 ] && torture_args+=(--span "$span")
[ "$mode" = replayable ] && torture_args+=(--replayable)
[ "$pairing" = 1 ] && torture_args+=(--pairing-damage)

# A small chip's table takes few factory bad blocks (1/16 of its FTL blocks): fewer then.
while :; do
  make_args=(--chip "$profile" --seed "$seed" --bad-blocks "$bad" --system-area "$area")
  "$board" make "$image" "${make_args[@]}" >"$work/make.log" 2>&1
  status=$?
  [ $status -ne 0 ] && [ "$bad" -gt 0 ] && grep -q 'table accepts' "$work/make.log" \
    || break
  bad=$((bad - 1))
done
if [ $status -eq 0 ]; then
  "$board" torture "$image" "${torture_args[@]}" >"$work/torture.log" 2>&1
  status=$?
else
  cp "$work/make.log" "$work/torture.log"
fi

# Totals from the last line; the first violation (with its pool) from the line naming it.
totals=$(grep -E '^torture: ' "$work/torture.log" | tail -n 1)
num() { sed -nE "s/.* ([0-9]+) $1.*/\\1/p" <<<"$totals" | head -n 1; }
boots=$(num boots) cuts=$(num cuts) lost=$(num lost) corrupt=$(num corrupt)
read_only=$(num 'read-only boots')
violation=$(sed -nE 's/^first violation: //p' "$work/torture.log" | head -n 1)
[ -z "$violation" ] && [ $status -ne 0 ] && violation=$(tail -n 3 "$work/torture.log")

python3 - "$profile" "$rate" "$mode" "$seed" "$bad" "$area" "$ops" "$span" "$pairing" \
  "${boots:-0}" "${cuts:-0}" "${lost:-0}" "${corrupt:-0}" "${read_only:-0}" "$status" \
  "$violation" "cx41board make IMAGE ${make_args[*]}" "cx41board torture IMAGE ${torture_args[*]}" <<'EOF'
import json, sys
a = sys.argv[1:]
print(json.dumps({
    "profile": a[0], "fault_rate": float(a[1]), "mode": a[2], "seed": int(a[3]),
    "bad_blocks": int(a[4]), "system_area": int(a[5]), "ops": int(a[6]), "span": int(a[7]),
    "pairing_damage": a[8] == "1",
    "boots": int(a[9]), "cuts": int(a[10]), "lost": int(a[11]), "corrupt": int(a[12]),
    "read_only_boots": int(a[13]), "exit": int(a[14]), "violation": a[15],
    "make": a[16], "torture": a[17],
}))
EOF
