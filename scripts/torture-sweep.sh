#!/usr/bin/env bash
# A torture sweep: N random seeds per chip profile, fault rate and mode, run in parallel through
# GNU parallel, one JSON line per run (scripts/torture-one.sh), and one table made from them
# (scripts/torture-table.py). Not part of the test suite.
#
#   bash scripts/torture-sweep.sh [options]
#     --profiles LIST     comma-separated profiles, or "small" (every -small profile, the default)
#     --seeds N           seeds per profile, fault rate and mode (default 30)
#     --fault-rates LIST  comma-separated (default 0,0.0002,0.001)
#     --modes LIST        replayable,kill (default both)
#     --ops N             operations per run (default 400)
#     --span SECTORS      keep each run in the first sectors (0: all; full-size profiles want one)
#     --pairing-damage    the model's pairing damage on (MLC/TLC figure; losses are expected)
#     --jobs J            runs at once on this machine (default 6)
#     --sshloginfile F    spread the runs over the machines in F (GNU parallel's format); each
#                         needs this tree built at the same path
#     --out FILE          the JSON lines (default build/torture-sweep-DATE.jsonl)
#
# The seeds are drawn at random for every sweep and printed; a run's image settings (factory bad
# blocks, system area) follow from its seed, and every failed run is listed at the end with the
# two commands that repeat it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

profiles=small seeds=30 rates=0,0.0002,0.001 modes=replayable,kill ops=400 span=0 pairing=0
jobs=6 sshloginfile="" out=""
while [ $# -gt 0 ]; do
  case $1 in
    --profiles) profiles=$2; shift ;;
    --seeds) seeds=$2; shift ;;
    --fault-rates) rates=$2; shift ;;
    --modes) modes=$2; shift ;;
    --ops) ops=$2; shift ;;
    --span) span=$2; shift ;;
    --pairing-damage) pairing=1 ;;
    --jobs) jobs=$2; shift ;;
    --sshloginfile) sshloginfile=$2; shift ;;
    --out) out=$2; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if ! command -v parallel >/dev/null; then
  echo "GNU parallel is missing; run as root:"
  echo "  apt-get update && apt-get install -y parallel"
  exit 1
fi
board=${CX41BOARD:-$root/build/release/board/cx41board}
if [ ! -x "$board" ]; then
  echo "$board is not built; build the release tree first (see README.md)" >&2
  exit 1
fi
if [ "$profiles" = small ]; then
  profiles=$("$board" profiles | awk '$1 ~ /-small$/ {print $1}' | paste -sd, -)
fi
mkdir -p build
[ -n "$out" ] || out=build/torture-sweep-$(date -u +%Y%m%d-%H%M%S).jsonl

# Random seeds, fresh for every sweep (one set shared by every row, so rows compare).
mapfile -t seed_list < <(python3 -c "
import random
r = random.SystemRandom()
print('\n'.join(str(r.randrange(1, 2**31)) for _ in range($seeds)))")
echo "seeds: ${seed_list[*]}"

jobs_file=$(mktemp)
trap 'rm -f "$jobs_file"' EXIT
for p in ${profiles//,/ }; do
  for r in ${rates//,/ }; do
    for m in ${modes//,/ }; do
      for s in "${seed_list[@]}"; do
        echo "$p $r $m $s $ops $span $pairing"
      done
    done
  done
done >"$jobs_file"
echo "$(wc -l <"$jobs_file") runs, $jobs at once -> $out"

where=(-j "$jobs")
[ -n "$sshloginfile" ] && where=(--sshloginfile "$sshloginfile")
parallel "${where[@]}" --colsep ' ' --line-buffer \
  "$root/scripts/torture-one.sh" {1} {2} {3} {4} {5} {6} {7} <"$jobs_file" >"$out"

python3 "$root/scripts/torture-table.py" --failures "$out"
