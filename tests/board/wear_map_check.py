#!/usr/bin/env python3
"""Reads a wear map SVG with an XML parser and prints what it shows as one JSON object:
the cells (physical blocks), whether each (chip select, block) appears once, the FTL blocks per
role (each FTL block counted once, as `check` counts them), the cells per FTL block, the legend's
groups and the title."""
import json
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"


def main():
    root = ET.parse(sys.argv[1]).getroot()
    cells = [r for r in root.iter(NS + "rect") if r.get("class") == "block"]
    places = {(c.get("data-chip"), c.get("data-block")) for c in cells}
    ftl_role, per_ftl, roles = {}, {}, {}
    for c in cells:
        b = int(c.get("data-ftl-block"))
        if b < 0:
            roles["none"] = roles.get("none", 0) + 1
            continue
        ftl_role.setdefault(b, c.get("data-role"))
        if ftl_role[b] != c.get("data-role"):
            ftl_role[b] = "two roles"
        per_ftl[b] = per_ftl.get(b, 0) + 1
    for role in ftl_role.values():
        roles[role] = roles.get(role, 0) + 1
    legend = [s.get("data-category") for s in root.iter(NS + "rect")
              if s.get("class") == "swatch"]
    title = "".join(t.text or "" for t in root.iter(NS + "text") if t.get("class") == "title")
    print(json.dumps({
        "cells": len(cells),
        "unique_places": len(places),
        "roles": roles,
        "cells_per_ftl_block": sorted(set(per_ftl.values())),
        "legend": legend,
        "title": title,
        "erases_max": max((int(c.get("data-erases")) for c in cells), default=0),
    }))


if __name__ == "__main__":
    main()
