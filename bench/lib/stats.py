"""Percentiles (nearest rank) and the JSON records each item writes for the summary."""
import json
import math
import os


def pct(values, p):
    if not values:
        return None
    s = sorted(values)
    k = max(0, math.ceil(p / 100 * len(s)) - 1)
    return s[k]


def summary(values):
    return {"n": len(values), "min": min(values) if values else None, "median": pct(values, 50),
            "p99": pct(values, 99), "max": max(values) if values else None}


def write_result(item, data):
    d = os.environ.get("VBE_RESULTS", "build-bench/bench-results")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"item{item}.json"), "w") as f:
        json.dump(data, f, indent=1)
