#!/usr/bin/env python3
"""Prints one table of the headline figures of the items named (default: all) from the JSON
files the items wrote."""
import json
import os
import sys

NAMES = {1: "probe cost", 2: "capacity and footprint", 3: "failover latency",
         4: "BGP bulk transfer", 5: "control API", 6: "start-up", 7: "fleet failure matrix",
         8: "silent host: BFD against hold times", 9: "router restart", 10: "shutdown at scale",
         11: "footprint and read-only answers at 100,000 apps", 14: "HTTP checks at scale"}
d = sys.argv[1]
wanted = [int(x) for x in sys.argv[2:]] or list(range(1, 12))
rows = []
for n in wanted:
    f = os.path.join(d, f"item{n}.json")
    if not os.path.exists(f):
        rows.append((str(n), NAMES.get(n, f"item {n}"), "not run", "", ""))
        continue
    data = json.load(open(f))
    if data.get("not_run"):
        rows.append((str(n), NAMES.get(n, f"item {n}"), "not run: " + data["not_run"], "", ""))
        continue
    for what, figure, goal, verdict in data.get("table", []):
        rows.append((str(n), what, figure, goal, verdict))
head = ("item", "measure", "figure", "goal", "met")
w = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
line = lambda r: "  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip()
print(line(head))
print(line(tuple("-" * x for x in w)))
for r in rows:
    print(line(r))
