#!/usr/bin/env python3
"""Item 3: failover latency against a real router (BIRD), beside ExaBGP's healthcheck driving
ExaBGP in the same lab and run. Monitor interval 1 s; the service (a listener on port 8080) is
killed and later restarted, runs alternating between the two tools. All times come from
outside the tools: the service's death and readiness from the driver, the start of each check
from perf (the agent's probe bind(2); the healthcheck's fork of its check command), and the
UPDATEs from a capture on the router's veths."""
import argparse
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
from measure import PerfEvents  # noqa: E402
from netlab import Lab, messages, update_prefixes  # noqa: E402
from stats import summary, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--runs", type=int, default=20)
ap.add_argument("--no-agent", action="store_true", help="measure only the ExaBGP reference")
ap.add_argument("--state-dir", help="the host-state journal's directory (default: one in the lab's folder)")
a = ap.parse_args()

R_A, A_A = "192.0.2.1", "192.0.2.10"
R_X, A_X = "198.51.100.1", "198.51.100.10"
VIP_A, VIP_X = "203.0.113.1/32", "203.0.113.2/32"
PORT = 8080
ROUTER = f"""router id {R_A};
protocol device {{ }}
protocol bgp agent {{
  local {R_A} as 65000; neighbor {A_A} as 65001; passive on; multihop;
  error wait time 1,5;
  ipv4 {{ import all; export none; }};
}}
protocol bgp exa {{
  local {R_X} as 65000; neighbor {A_X} as 65002; passive on;
  error wait time 1,5;
  ipv4 {{ import all; export none; }};
}}
"""
AGENT = f"""agent:
  listen_addr: 127.0.0.1:18080
  monitor_interval: 1s
  cleanup_timer: 15m
bgp:
  local_as: 65001
  peer_as: 65000
  local_ip: {A_A}
  peer_ip: {R_A}
apps:
  - name: svc
    vip: {VIP_A}
    monitors:
      - port:tcp:{PORT}
"""
SERVICE = f"""import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", {PORT})); s.listen(64)
print(repr(time.time()), flush=True)
time.sleep(3600)
"""


def exabgp_config(check):
    return f"""process hc {{
  run /usr/bin/python3 -m exabgp healthcheck --no-syslog --interval 1 --fast-interval 1 --rise 1 --fall 1 --timeout 1 --withdraw-on-down --no-ip-setup --ip {VIP_X} --next-hop {A_X} --cmd "{check}";
  encoder text;
}}
neighbor {R_X} {{
  router-id {A_X};
  local-address {A_X};
  local-as 65002;
  peer-as 65000;
  api {{ processes [ hc ]; }}
}}
"""


def route_present(ctl, vip):
    return any(vip in line for line in ctl.query(f"show route {vip}"))


def wait_route(ctl, vip, present, limit=15):
    deadline = time.time() + limit
    while time.time() < deadline:
        if route_present(ctl, vip) == present:
            return time.time()
        time.sleep(0.002)
    raise RuntimeError(f"route {vip} {'absent' if present else 'present'} after {limit} s")


class Service:
    def __init__(self, lab, ns, name):
        self.lab, self.ns, self.name, self.p, self.n = lab, ns, name, None, 0

    def start(self):
        self.n += 1
        self.p = self.lab.popen(self.ns, [sys.executable, "-c", SERVICE], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        return float(self.p.stdout.readline())  # readiness: the listener is up

    def kill(self):
        self.p.kill()
        self.p.wait(10)
        return time.time()  # reaped: the port is free


def first_after(times, t):
    for x in times:
        if x > t:
            return x
    return None


tools = ([] if a.no_agent else ["agent"]) + ["exabgp"]
cycles = []
with Lab("bench_failover", routers=0) as lab:
    r, an, xn = lab.netns("r"), lab.netns("a"), lab.netns("x")
    ra, _ = lab.link(r, an, [f"{R_A}/24"], [f"{A_A}/24"])
    rx, _ = lab.link(r, xn, [f"{R_X}/24"], [f"{A_X}/24"])
    router = lab.start_bird(ROUTER, site=r, name="router")
    ctl = router.ctl()
    caps = {"agent": lab.capture(r, ra, "cap-agent"), "exabgp": lab.capture(r, rx, "cap-exa")}
    svc = {"agent": Service(lab, an, "svc-a"), "exabgp": Service(lab, xn, "svc-x")}
    for t in tools:
        svc[t].start()

    check = lab.path("check.sh")
    with open(check, "w") as f:
        f.write(f"#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/{PORT}\n")
    os.chmod(check, 0o755)
    exa_conf = lab.path("exabgp.conf")
    with open(exa_conf, "w") as f:
        f.write(exabgp_config(check))
    env = dict(os.environ, exabgp_daemon_drop="false", exabgp_api_cli="false",
               exabgp_daemon_daemonize="false", exabgp_log_level="WARNING",
               exabgp_tcp_bind="")
    exa = lab.popen(xn, ["/usr/bin/python3", "-m", "exabgp", exa_conf], name="exabgp", env=env)
    pids = {}
    if "agent" in tools:
        conf = lab.path("agent.yaml")
        with open(conf, "w") as f:
            text = AGENT
            text = text.replace("  cleanup_timer: 15m\n", "  cleanup_timer: 15m\n  state_dir: "
                                f"{a.state_dir or lab.path('state')}\n")
            f.write(text)
        agent = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"], name="agent")
        pids["agent"] = agent.pid
    for t, vip in (("agent", VIP_A), ("exabgp", VIP_X)):
        if t in tools:
            wait_route(ctl, vip, True, 60)
    deadline = time.time() + 10
    while "exabgp" not in pids and time.time() < deadline:
        for pid in subprocess.run(["ip", "netns", "pids", xn], capture_output=True,
                                  text=True).stdout.split():
            try:
                if b"healthcheck" in open(f"/proc/{pid}/cmdline", "rb").read():
                    pids["exabgp"] = int(pid)
            except OSError:
                pass
        time.sleep(0.1)
    perf = {}
    if "agent" in pids:
        perf["agent"] = PerfEvents(lab, ["syscalls:sys_enter_bind"], "perf-agent", pid=pids["agent"])
    perf["exabgp"] = PerfEvents(lab, ["sched:sched_process_fork"], "perf-exa", pid=pids["exabgp"])

    rng = random.Random(7)
    for run in range(a.runs):
        for t in tools:
            vip = VIP_A if t == "agent" else VIP_X
            time.sleep(rng.uniform(0, 1))  # a random phase against the tool's tick
            t_dead = svc[t].kill()
            t_gone = wait_route(ctl, vip, False)
            time.sleep(rng.uniform(0, 1))
            t_ready = svc[t].start()
            t_back = wait_route(ctl, vip, True)
            cycles.append({"tool": t, "run": run, "dead": t_dead, "gone_polled": t_gone,
                           "ready": t_ready, "back_polled": t_back})
            print(f"{t} run {run}: gone after {(t_gone - t_dead)*1000:.1f} ms, back after "
                  f"{(t_back - t_ready)*1000:.1f} ms (router polls)", flush=True)
    events = {t: sorted(e[0] for e in perf[t].stop()) for t in perf}
    pcaps = {t: caps[t].stop() for t in tools}
    ctl.close()
    msgs = {t: list(messages(pcaps[t])) for t in tools}

results = {"cycles": cycles, "tools": {}}
table = []
for t in tools:
    sender, vip = (A_A, VIP_A) if t == "agent" else (A_X, VIP_X)
    wd, ann = [], []
    for ts, src, dst, typ, body in msgs[t]:
        if src == sender and typ == "UPDATE":
            w, n = update_prefixes(body)
            if vip in w:
                wd.append(ts)
            if vip in n:
                ann.append(ts)
    checks = events[t]
    rows = {"down_total": [], "down_tick": [], "down_own": [], "up_total": [], "up_tick": [],
            "up_own": []}
    for c in (c for c in cycles if c["tool"] == t):
        for kind, start, updates in (("down", c["dead"], wd), ("up", c["ready"], ann)):
            u = first_after(updates, start)
            k = first_after(checks, start)
            if u is None or k is None or k > u:
                continue
            rows[f"{kind}_total"].append(u - start)
            rows[f"{kind}_tick"].append(k - start)
            rows[f"{kind}_own"].append(u - k)
    results["tools"][t] = {k: summary([x * 1000 for x in v]) for k, v in rows.items()}
    name = "vipagent" if t == "agent" else "ExaBGP healthcheck (reference)"
    for kind, label in (("down", "kill to withdraw on wire"), ("up", "restart to announce on wire")):
        tot, tick, own = (results["tools"][t][f"{kind}_{x}"] for x in ("total", "tick", "own"))
        if not tot["n"]:
            table.append([f"{name}: {label}", "no complete cycles", "", ""])
            continue
        goal = "own < 1 ms" if t == "agent" else ""
        verdict = ("yes" if own["p99"] < 1 else "no") if t == "agent" else ""
        table.append([f"{name}: {label} (n={tot['n']})",
                      f"total min/med/p99 {tot['min']:.1f}/{tot['median']:.1f}/{tot['p99']:.1f} ms; "
                      f"tick wait med {tick['median']:.1f} ms; own min/med/p99 "
                      f"{own['min']:.2f}/{own['median']:.2f}/{own['p99']:.2f} ms", goal, verdict])
results["table"] = table
write_result(3, results)
for row in table:
    print(row)
