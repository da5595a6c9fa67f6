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

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import agent as ag  # noqa: E402
from lab import Bird, BirdCtl, Lab, sh  # noqa: E402
from stats import summary, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--apps", type=int, default=5000)
ap.add_argument("--runs", type=int, default=3)
a = ap.parse_args()


def held(ns):
    lo = sh(f"ip netns exec {ns} ip -o addr show dev lo", check=False).count(" lo:")
    nat = sh(f"ip netns exec {ns} iptables -t nat -S PREROUTING", check=False).count("-A ")
    return lo, nat


times, left = [], []
with Lab() as lab:
    r, an = lab.netns("r"), lab.netns("a")
    lab.link(r, "192.0.2.1", an, "192.0.2.10")
    router = Bird(lab, r, "router", ag.ROUTER)
    ctl = BirdCtl(router.sock)
    apps = [(f"app{i:05d}", ag.vip(i), []) for i in range(a.apps)]
    conf = lab.path("agent.yaml")
    text = ag.config(apps, interval="10s")
    # One NAT entry per app.
    text = text.replace("    monitors: []\n", "    monitors: []\n    nats: [tcp:80:8080]\n")
    with open(conf, "w") as f:
        f.write(text)
    for run in range(a.runs):
        p = lab.spawn(an, [a.agent, "-config", conf, "-logtostderr"], f"agent{run}")
        deadline = time.time() + 300
        while time.time() < deadline:
            got, _ = ctl.imported("agent")
            if got >= a.apps and held(an) == (a.apps, a.apps):
                break
            time.sleep(0.2)
        t0 = time.time()
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        times.append((time.time() - t0) * 1000)
        left.append(held(an))
        print({"run": run, "exit_ms": times[-1], "left_lo_nat": left[-1]}, flush=True)
        time.sleep(2)  # the router notices the session end before the next run
    ctl.close()
res = {"apps": a.apps, "exit_ms": summary(times), "left": left}
print(res)
write_result("shutdown", res)
