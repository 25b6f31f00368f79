#!/usr/bin/env python3
"""The table of a torture sweep, made from the JSON lines its runs wrote (scripts/torture-one.sh).

    torture-table.py [--failures] [--markdown] RESULTS.jsonl...

One row per profile, fault rate, mode (and pairing damage): seeds, boots, cuts, lost and corrupt
sectors, read-only boots, failed runs, and the synced sectors lost per thousand cuts. With
--failures, every failed run follows with its violation and the commands that repeat it.
"""
import argparse
import json
import sys
from collections import OrderedDict

COLUMNS = ["profile", "fault rate", "mode", "seeds", "boots", "cuts", "lost", "corrupt",
           "read-only boots", "failed", "lost/1000 cuts"]


def load(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            for n, line in enumerate(f, 1):
                line = line.strip()
                if not line:
                    continue
                try:
                    runs.append(json.loads(line))
                except json.JSONDecodeError:
                    print(f"{path}:{n}: not a JSON line, skipped", file=sys.stderr)
    return runs


def rows(runs):
    groups = OrderedDict()
    for r in sorted(runs, key=lambda r: (r["profile"], r["fault_rate"], r["mode"],
                                         r.get("pairing_damage", False))):
        mode = r["mode"] + (" +pairing" if r.get("pairing_damage") else "")
        groups.setdefault((r["profile"], r["fault_rate"], mode), []).append(r)
    for (profile, rate, mode), rs in groups.items():
        cuts = sum(r["cuts"] for r in rs)
        lost = sum(r["lost"] for r in rs)
        per_k = f"{1000.0 * lost / cuts:.1f}" if cuts else "-"
        yield [profile, f"{rate:g}", mode, len(rs), sum(r["boots"] for r in rs), cuts, lost,
               sum(r["corrupt"] for r in rs), sum(r["read_only_boots"] for r in rs),
               sum(1 for r in rs if r["exit"] != 0), per_k]


def print_table(table, markdown):
    cells = [COLUMNS] + [[str(c) for c in row] for row in table]
    if markdown:
        print("| " + " | ".join(COLUMNS) + " |")
        print("|" + "---|" * len(COLUMNS))
        for row in cells[1:]:
            print("| " + " | ".join(row) + " |")
        return
    widths = [max(len(row[i]) for row in cells) for i in range(len(COLUMNS))]
    for row in cells:
        print("  ".join(c.ljust(w) if i < 3 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("results", nargs="+")
    p.add_argument("--failures", action="store_true", help="list every failed run")
    p.add_argument("--markdown", action="store_true", help="a markdown table")
    a = p.parse_args()
    runs = load(a.results)
    print_table(list(rows(runs)), a.markdown)
    failed = [r for r in runs if r["exit"] != 0]
    print(f"{len(runs)} runs, {len(failed)} failed")
    if a.failures:
        for r in failed:
            print(f"\n{r['profile']} rate {r['fault_rate']:g} {r['mode']} seed {r['seed']}: "
                  f"{r['violation']}\n  {r['make']}\n  {r['torture']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
