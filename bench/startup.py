#!/usr/bin/env python3
"""Item 6: start-up, from exec to the HTTP API answering, with 10 and 10,000 configured apps
(port monitors on free ports, 1 s interval). The driver polls "/info" from inside the agent's
namespace every millisecond; the time is taken just before the agent is spawned."""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, enter_netns  # noqa: E402
from stats import summary, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--counts", default="10,10000")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--quick", action="store_true")
a = ap.parse_args()
if a.quick:
    a.runs = 2

results = {}
# The floor: exec to exit of "-help", which loads the binary and its shared libraries, reads
# the command line and ends.
helps = []
for _ in range(a.runs):
    t0 = time.time()
    subprocess.run([a.agent, "-help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helps.append((time.time() - t0) * 1000)
results["help"] = summary(helps)
with Lab("bench_startup") as lab:
    an = lab.host_ns
    for n in (int(x) for x in a.counts.split(",")):
        apps = [(f"app{i:05d}", ag.vip(i), [f"port:tcp:{20000 + i}"]) for i in range(n)]
        conf = lab.path(f"agent{n}.yaml")
        with open(conf, "w") as f:
            f.write(ag.config(apps, "1s", state_dir=lab.path("state")))
        times = []
        for run in range(a.runs):
            enter_netns(an)
            t0 = time.time()
            p = subprocess.Popen([a.agent, "-config", conf, "-logtostderr"],
                                 stdout=subprocess.DEVNULL,
                                 stderr=open(lab.path(f"agent{n}-{run}.err"), "wb"))
            answered = None
            while time.time() - t0 < 120 and p.poll() is None:
                if ag.http_get("127.0.0.1", 18080, "/info", timeout=1.0) is not None:
                    answered = time.time()
                    break
                time.sleep(0.001)
            enter_netns(None)
            p.send_signal(signal.SIGKILL)
            p.wait(10)
            if answered:
                times.append((answered - t0) * 1000)
            print(f"{n} apps run {run}: {times[-1] if answered else 'no answer'} ms", flush=True)
        results[n] = summary(times)

help_ = results.pop("help")
table = [["exec to exit of -help (loading floor)",
          f"min/median/max {help_['min']:.1f}/{help_['median']:.1f}/{help_['max']:.1f} ms", "", ""]]
table += [[f"exec to HTTP answering, {n} apps (n={s['n']})",
          f"min/median/max {s['min']:.1f}/{s['median']:.1f}/{s['max']:.1f} ms" if s["n"] else "no answer",
          "", ""] for n, s in results.items()]
write_result(6, {"startup_ms": {str(k): v for k, v in results.items()}, "help_ms": help_,
                 "table": table})
for row in table:
    print(row)
