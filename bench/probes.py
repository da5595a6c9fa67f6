#!/usr/bin/env python3
"""Item 1: probe cost against its floor. Runs bench_probes (Google Benchmark) in a private
network namespace, every benchmark repeated with random interleaving so that the probes and
their floors share the machine's noise, and reports the ratios of the medians."""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--binary", required=True)
ap.add_argument("--repetitions", type=int, default=10)
ap.add_argument("--min-time", default="0.1")
ap.add_argument("--out", required=True)
a = ap.parse_args()

cmd = [a.binary, f"--benchmark_repetitions={a.repetitions}", f"--benchmark_min_time={a.min_time}",
       "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
       f"--benchmark_out={a.out}", "--benchmark_out_format=json"]
subprocess.run(["unshare", "--net", "bash", "-c", 'ip link set lo up && exec "$@"', "-"] + cmd,
               check=True, timeout=900, stdout=subprocess.DEVNULL)

med, paired = {}, {}
for b in json.load(open(a.out))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].split("/min_time")[0].split("/iterations")[0].replace("/real_time", "")
    if name.startswith("BM_Paired"):
        paired[name] = b
    else:
        med[name] = b["real_time"]  # ns

FREE, HELD = "41001", "41002"
rows = [
    ("port tcp, free port (probe fails)", f"BM_PairedPortTcp/{FREE}", 1.2),
    ("port tcp, held port (probe passes)", f"BM_PairedPortTcp/{HELD}", 1.2),
    ("port udp, free port", "BM_PairedPortUdp", 1.2),
    ("exec \"true\", limit 1 s (as the agent runs it)", "BM_PairedExec/1", 1.1),
    ("exec \"true\", no limit", "BM_PairedExec/0", 1.1),
]
out, table = [], []
for label, name, goal in rows:
    b = paired[name]
    r = {"case": label, "probe_ns": b["probe_ns"], "floor_ns": b["floor_ns"],
         "ratio": b["ratio_floor"], "goal": goal}
    fig = f"{r['probe_ns']/1000:.2f} us vs {r['floor_ns']/1000:.2f} us = {r['ratio']:.2f}x"
    if "same_syscalls_ns" in b:
        r["same_syscalls_ns"] = b["same_syscalls_ns"]
        r["ratio_same_syscalls"] = b["ratio_same_syscalls"]
        fig += f" ({r['ratio_same_syscalls']:.2f}x same syscalls)"
    out.append(r)
    print(f"{label}: {fig} (goal {goal}x)")
    table.append([label, fig, f"<= {goal}x", "yes" if r["ratio"] <= goal else "no"])
write_result(1, {"rows": out, "interleaved_medians_ns": med, "repetitions": a.repetitions,
                 "table": table})
