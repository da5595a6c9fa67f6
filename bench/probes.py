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
ap.add_argument("--repetitions", type=int, default=20)
ap.add_argument("--min-time", default="0.2")
ap.add_argument("--out", required=True)
a = ap.parse_args()

cmd = [a.binary, f"--benchmark_repetitions={a.repetitions}", f"--benchmark_min_time={a.min_time}",
       "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
       f"--benchmark_out={a.out}", "--benchmark_out_format=json"]
subprocess.run(["unshare", "--net", "bash", "-c", 'ip link set lo up && exec "$@"', "-"] + cmd,
               check=True, timeout=900, stdout=subprocess.DEVNULL)

med = {}
for b in json.load(open(a.out))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].split("/min_time")[0].replace("/real_time", "")
        med[name] = b["real_time"]  # ns

FREE, HELD = "41001", "41002"
rows = [
    ("port tcp, free port (probe fails)", f"BM_PortProbe/{FREE}", f"BM_BarePort_SocketBindClose/{FREE}",
     f"BM_BarePort_ProbeSequence/{FREE}", 1.2),
    ("port tcp, held port (probe passes)", f"BM_PortProbe/{HELD}", f"BM_BarePort_SocketBindClose/{HELD}",
     f"BM_BarePort_ProbeSequence/{HELD}", 1.2),
    ("port udp, free port", "BM_PortProbeUdp", "BM_BarePortUdp_SocketBindClose", None, 1.2),
    ("exec \"true\", limit 1 s (as the agent runs it)", "BM_ExecProbe/1", "BM_BareSpawn_BashTrue", None, 1.1),
    ("exec \"true\", no limit", "BM_ExecProbe/0", "BM_BareSpawn_BashTrue", None, 1.1),
]
out = []
for label, probe, floor, seq, goal in rows:
    r = {"case": label, "probe_ns": med[probe], "floor_ns": med[floor], "ratio": med[probe] / med[floor],
         "goal": goal}
    if seq:
        r["same_syscalls_ns"] = med[seq]
        r["ratio_same_syscalls"] = med[probe] / med[seq]
    out.append(r)
    extra = f", {r['ratio_same_syscalls']:.2f}x the same syscalls written bare" if seq else ""
    print(f"{label}: probe {r['probe_ns']/1000:.2f} us, floor {r['floor_ns']/1000:.2f} us, "
          f"{r['ratio']:.2f}x (goal {goal}x){extra}")
table = []
for r in out:
    fig = f"{r['probe_ns']/1000:.2f} us vs {r['floor_ns']/1000:.2f} us = {r['ratio']:.2f}x"
    if "ratio_same_syscalls" in r:
        fig += f" ({r['ratio_same_syscalls']:.2f}x same syscalls)"
    table.append([r["case"], fig, f"<= {r['goal']}x", "yes" if r["ratio"] <= r["goal"] else "no"])
write_result(1, {"rows": out, "medians_ns": med, "repetitions": a.repetitions, "table": table})
