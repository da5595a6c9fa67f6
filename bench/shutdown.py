#!/usr/bin/env python3
"""SIGTERM with N VIPs on lo, each with a NAT rule (apps without monitors, so every one is
announced to a BIRD router): time from the signal to the agent's exit, and what it left on
lo and in the nat table. Started in the agent's namespace; the time is taken just before the
signal."""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, bird_conf  # noqa: E402
from stats import summary, write_result  # noqa: E402


def sh(cmd):
    return subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=60).stdout

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--apps", type=int, default=5000)
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--state-dir", help="the host-state journal's directory (default: one in the lab's folder)")
ap.add_argument("--first-connect-delay", help="the peer's first_connect_delay (default: 5-9 s)")
ap.add_argument("--strace", help="the agent's system calls from just before the signal, to this file")
ap.add_argument("--verbose", action="store_true", help="the agent logs at -v 2 (its log kept with LAB_KEEP)")
a = ap.parse_args()


def held(ns):
    lo = sh(f"ip netns exec {ns} ip -o addr show dev lo").count(" lo:")
    nat = sh(f"ip netns exec {ns} iptables -t nat -S PREROUTING").count("-A ")
    return lo, nat


times, left, ups = [], [], []  # ups: spawn to every route at the router and all host state
with Lab("bench_shutdown") as lab:
    an = lab.host_ns
    router = lab.start_bird(bird_conf(multihop=True), name="router")
    ctl = router.ctl()
    apps = [(f"app{i:05d}", ag.vip(i), []) for i in range(a.apps)]
    conf = lab.path("agent.yaml")
    text = ag.config(apps, interval="10s", state_dir=a.state_dir or lab.path("state"),
                     first_connect_delay=a.first_connect_delay)
    # One NAT entry per app.
    lines = []
    for line in text.splitlines():
        lines.append(line)
        if line.lstrip().startswith("vip:"):
            lines.append(line[:len(line) - len(line.lstrip())] + "nats: [tcp:80:8080]")
    text = "\n".join(lines) + "\n"
    with open(conf, "w") as f:
        f.write(text)
    for run in range(a.runs):
        t_spawn = time.time()
        p = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"] + (["-v", "2"] if a.verbose else []),
                     name=f"agent{run}")
        deadline = time.time() + 300
        while time.time() < deadline:
            got, _ = ctl.imported("agent")
            if got >= a.apps and held(an) == (a.apps, a.apps):
                break
            time.sleep(0.2)
        ups.append(time.time() - t_spawn)
        tracer = None
        if a.strace:
            tracer = subprocess.Popen(["strace", "-f", "-tt", "-T", "-s", "64", "-o",
                                       f"{a.strace}.{run}", "-p", str(p.pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(2)  # attached to every thread
        t0 = time.time()
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        times.append((time.time() - t0) * 1000)
        if tracer:
            tracer.wait(30)
        left.append(held(an))
        print({"run": run, "up_s": ups[-1], "exit_ms": times[-1], "left_lo_nat": left[-1]},
              flush=True)
        time.sleep(2)  # the router notices the session end before the next run
    ctl.close()
res = {"apps": a.apps, "up_s": summary(ups), "exit_ms": summary(times), "left": left}
nothing_left = all(x == (0, 0) for x in left)
e = res["exit_ms"]
res["table"] = [[f"{a.apps} apps with a NAT rule each: SIGTERM to exit (n={e['n']})",
                 f"min/med/max {e['min']:.0f}/{e['median']:.0f}/{e['max']:.0f} ms, "
                 f"{'nothing' if nothing_left else 'state'} left on the host", "< 2 s, nothing left",
                 "yes" if e["max"] < 2000 and nothing_left else "no"],
                [f"{a.apps} apps with a NAT rule each: start to all up", 
                 f"median {res['up_s']['median']:.2f} s", "", ""]]
print(res)
write_result(10, res)
