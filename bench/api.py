#!/usr/bin/env python3
"""Item 5: the control API under wrk, at 1, 16 and 128 connections, while the agent checks
1,000 apps every second (port monitors on free ports) and holds an Established session to a
BIRD router (one app without monitors is announced, so "/info" renders a real peer record).
Measured: requests per second and p99 latency of "/info" and of register/unregister pairs."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, bird_conf, enter_netns  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--apps", type=int, default=1000)
ap.add_argument("--duration", type=int, default=15)
ap.add_argument("--quick", action="store_true")
a = ap.parse_args()
if a.quick:
    a.duration = 4
HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNIT[m.group(2)]


def wrk(ns, conns, path, script=None):
    threads = min(conns, 8)
    argv = ["ip", "netns", "exec", ns, "wrk", "-t", str(threads), "-c", str(conns),
            "-d", f"{a.duration}s", "--latency", "--timeout", "10s"]
    if script:
        argv += ["-s", script]
    argv.append(f"http://127.0.0.1:18080{path}")
    out = subprocess.run(argv, capture_output=True, text=True, timeout=a.duration + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50_ms": ms(lat["50"]), "p99_ms": ms(lat["99"]),
            "non2xx": int(errors.group(1)) if errors else 0, "raw": out}


def phase(lab, an, ctl, n_apps, endpoints, tag):
    apps = [("anchor", "198.18.255.255/32", [])]
    apps += [(f"app{i:05d}", ag.vip(i), [f"port:tcp:{20000 + i}"]) for i in range(n_apps)]
    conf = lab.path(f"agent-{tag}.yaml")
    with open(conf, "w") as f:
        f.write(ag.config(apps, "1s", state_dir=lab.path("state")))
    p = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"], name=f"agent-{tag}")
    deadline = time.time() + 60
    while time.time() < deadline and ctl.imported("agent")[0] < 1:
        time.sleep(0.1)
    established = ctl.imported("agent")[1]
    enter_netns(an)
    while time.time() < deadline and ag.http_get("127.0.0.1", 18080, "/info") != 200:
        time.sleep(0.1)
    enter_netns(None)
    out = []
    for path, script, label in endpoints:
        for conns in (1, 16, 128):
            if p.poll() is not None:
                raise RuntimeError("agent exited")
            rec = {"endpoint": label, "connections": conns, "apps": n_apps,
                   "established": established, **wrk(an, conns, path, script)}
            rec["agent_threads"] = int(ag.proc_status(p.pid)["Threads"])
            print({k: v for k, v in rec.items() if k != "raw"}, flush=True)
            out.append(rec)
    lab.stop(p, signal.SIGKILL)
    # The session must be gone before the next agent connects.
    while time.time() < deadline + 60 and ctl.imported("agent")[1]:
        time.sleep(0.1)
    return out


INFO = ("/info", None, "/info")
STATUS = ("/status", None, "/status")
METRICS = ("/metrics", None, "/metrics")
PAIR = ("/", os.path.join(HERE, "register_pair.lua"), "register+unregister (pipelined pair)")
results = []
with Lab("bench_api") as lab:
    an = lab.host_ns
    router = lab.start_bird(bird_conf(multihop=True), name="router")
    ctl = router.ctl()
    results += phase(lab, an, ctl, a.apps, [INFO, STATUS, METRICS, PAIR], "loaded")
    # Control: the same requests with no apps being checked, to tell the agent's own tail
    # from the machine's.
    results += phase(lab, an, ctl, 0, [INFO], "idle")
    ctl.close()

table = []
for rec in results:
    goal, verdict = "", ""
    if rec["endpoint"] == "/info":
        goal, verdict = "p99 < 5 ms", "yes" if rec["p99_ms"] < 5 else "no"
    if rec["apps"] == 0:
        goal, verdict = "(control, no apps)", ""
    table.append([f"{rec['endpoint']} @{rec['connections']} conn, {rec['apps']} apps",
                  f"{rec['rps']:.0f} req/s, p50 {rec['p50_ms']:.2f} ms, p99 {rec['p99_ms']:.2f} ms"
                  + (f", {rec['non2xx']} non-2xx" if rec["non2xx"] else ""), goal, verdict])
write_result(5, {"runs": results, "table": table,
                 "apps": a.apps, "duration_s": a.duration})
for row in table:
    print(row)
