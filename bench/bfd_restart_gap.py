#!/usr/bin/env python3
"""The BFD silence of a restart in place as the router sees it: the agent (graceful restart,
BFD 300 ms x 3 with BIRD's `bfd on`) is restarted N times by SIGUSR2, or as a package upgrade
does it (its binary, a copy in the lab's folder, replaced by a new file renamed over it, then
SIGUSR2); tcpdump on the router's side of the link stamps every BFD control packet from the
host. Per run: the largest gap between two consecutive packets around the restart, and what
it is made of, from the agent's log (-v=1 stamps): the last packet before the export to the
export, the export to the exec, the exec to the new process's first line, that line to the
resume, the resume to the first packet the router got. `--slow-iptables` puts an `iptables`
first on the agent's PATH that sleeps 1.5 s per check or listing (an adoption slower than the
detection time); `--apps` apps with a NAT rule each make the adoption run `iptables`.
Run it with the machine loaded (a build elsewhere) to see the tail."""
import argparse
import os
import shutil
import signal
import struct
import sys
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab", "bfd"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab", "restart"))
from netlab import Agent, Lab, agent_config, app, wait_for  # noqa: E402
from netlab.capture import _packets  # noqa: E402
from test_bfd import TIMERS, BirdGrBgp  # noqa: E402
from test_hitless_restart import SLOW_IPTABLES  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--runs", type=int, default=20)
ap.add_argument("--mode", choices=("sigusr2", "upgrade"), default="sigusr2")
ap.add_argument("--apps", type=int, default=1)
ap.add_argument("--slow-iptables", action="store_true")
a = ap.parse_args()


def log_times(path, offset):
    """[(wall time, line)] of the agent's log past `offset` (glog stamps: I0102 10:46:15.123)."""
    year = datetime.now(timezone.utc).year
    out = []
    with open(path, errors="replace") as f:
        f.seek(offset)
        for line in f:
            if len(line) < 21 or line[0] not in "IWEF" or line[5] != " ":
                continue
            try:
                t = datetime.strptime(f"{year}{line[1:20]}", "%Y%m%d %H:%M:%S.%f")
            except ValueError:
                continue
            out.append((t.replace(tzinfo=timezone.utc).timestamp(), line.rstrip()))
    return out


def first(times, text):
    return next((t for t, line in times if text in line), None)


def bfd_from(pcap, src):
    """Capture times of the BFD control packets (UDP 3784) from `src`."""
    out = []
    for ts, lt, data in _packets(pcap):
        if lt == 1 and len(data) > 14 and struct.unpack(">H", data[12:14])[0] == 0x0800:
            ip = data[14:]
            ihl = (ip[0] & 15) * 4
            if ip[9] == 17 and ".".join(map(str, ip[12:16])) == src:
                if struct.unpack(">H", ip[ihl + 2:ihl + 4])[0] == 3784:
                    out.append(ts)
    return out


def one_run(lab, agent, binary, cap_n):
    cap = lab.capture(ns=lab.router_ns, ifname=lab.router_if, name=f"bfd{cap_n}",
                      filt="udp port 3784")
    offset = os.path.getsize(agent.log_path)
    time.sleep(1.0)
    if a.mode == "upgrade":
        tmp = binary + ".new"
        shutil.copy2(binary, tmp)
        os.rename(tmp, binary)
    t0 = time.time()
    agent.signal(signal.SIGUSR2)
    # The new process's whole start (a SIGUSR2 before it is done is dropped), then a moment.
    wait_for(lambda: "sending End-of-RIB" in agent.log()[offset:], 120, what="the End-of-RIB")
    time.sleep(1.0)
    pcap = cap.stop()
    pkts = [t for t in bfd_from(pcap, lab.site.host_v4) if t >= t0 - 1.0]
    times = log_times(agent.log_path, offset)
    export = first(times, "BFD handed over")
    start = first(times, "Starting after a restart in place")
    resumed = first(times, "BFD resumed")
    # The gap that spans the export: the last packet the old process sent, the new one's first.
    last = max((t for t in pkts if t <= export), default=None)
    nxt = min((t for t in pkts if t > export), default=None)
    gap = nxt - last
    ms = lambda x, y: None if x is None or y is None else round((y - x) * 1000, 1)  # noqa: E731
    return {"gap_ms": round(gap * 1000, 1), "last_tx_to_export": ms(last, export),
            "export_to_start_line": ms(export, start), "start_to_resume": ms(start, resumed),
            "resume_to_rx": ms(resumed, nxt), "signal_to_export": ms(t0, export)}


def main():
    with Lab("bfdgap") as lab:
        router = BirdGrBgp(lab)
        binary = lab.path("vipagent")
        shutil.copy2(a.agent, binary)
        env = dict(os.environ)
        if a.slow_iptables:
            lab.write("slowbin/iptables", SLOW_IPTABLES, mode=0o755)
            env["PATH"] = lab.path("slowbin") + ":" + env.get("PATH", "/usr/sbin:/usr/bin")
        peer = {"peer_ip": lab.site.router_v4, "peer_as": 65000, "local_ip": lab.site.host_v4,
                "first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s",
                "graceful_restart": {"enabled": True, "restart_time": "60s"},
                "bfd": {"enabled": True, **TIMERS}}
        apps = [app("web", "10.77.16.0/24")] + [
            app(f"a{i}", f"10.78.{i // 250}.{i % 250 + 1}/32", nats=["tcp:80:8080"])
            for i in range(a.apps - 1)]
        agent = Agent(lab, binary, agent_config(apps=apps, peers=[peer]), env=env, verbosity=1)
        wait_for(lambda: router.route() and router.bfd_up(), 90, what="route and BFD Up")
        time.sleep(3)
        rows = []
        for i in range(a.runs):
            r = one_run(lab, agent, binary, i)
            wait_for(lambda: router.bfd_up(), 30, what="BFD Up after the restart")
            rows.append(r)
            print(f"run {i + 1}: {r}", flush=True)
        gaps = sorted(r["gap_ms"] for r in rows)
        print(f"{a.mode}, {a.apps} apps{', slow iptables' if a.slow_iptables else ''}: "
              f"largest gap {gaps[-1]} ms, median {gaps[len(gaps) // 2]} ms over {len(gaps)} runs; "
              f"router's BFD Up at the end: {router.bfd_up()}", flush=True)
        worst = max(rows, key=lambda r: r["gap_ms"])
        print(f"worst run: {worst}", flush=True)


if __name__ == "__main__":
    main()
