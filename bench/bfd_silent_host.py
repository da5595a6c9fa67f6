#!/usr/bin/env python3
"""Item 7: how long a router keeps the routes of a host that went silent (power loss, a cut
link, a hung kernel: no FIN, no RST), three ways side by side in one run: the default hold time
(90 s), the hold-time stop-gap (9 s), and BFD at 300 ms x 3 with BIRD's `bfd on`. The host's
silence is an nftables drop of everything on its link, set inside its namespace; the removal is
seen on BIRD's control socket, polled every 2 ms. A fourth case runs BFD on a busy host:
10,000 apps, each checked every second and announced, watched for a minute before the silence:
BFD must not flap while the checks and the UPDATEs run."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
from netlab import Agent, Lab, Service, agent_config, app, bird_conf, wait_for  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--case", type=int, action="append", help="only these cases (1-4)")
a = ap.parse_args()

VIP = "203.0.113.7/32"
BIRD_BFD = ("protocol bfd bfd1 {\n"
            "  interface \"*\" { min rx interval 300 ms; min tx interval 300 ms; multiplier 3; };\n"
            "}\n")
CASES = [  # name, BIRD's hold time (the agent offers 90 s), BFD, apps
    ("hold 90 s", 90, False, 1),
    ("hold 9 s", 9, False, 1),
    ("BFD 300 ms x 3 (hold 90 s)", 90, True, 1),
    ("BFD 300 ms x 3, 10,000 apps at 1 s", 90, True, 10000),
]
WATCH = 60  # seconds the busy case is watched for BFD flaps
PORT = 8080


def vip(i):
    return VIP if i == 0 else f"198.18.{i // 256}.{i % 256}/32"


def bfd_session(bird):
    """(state, since) of BIRD's one BFD session, or None."""
    for line in bird.text("show bfd sessions").splitlines():
        f = line.split()
        if len(f) >= 6 and f[0] == "192.0.2.10":
            return f[2], f[3]
    return None

results = []
for n, (name, hold, bfd, napps) in enumerate(CASES, 1):
    if a.case and n not in a.case:
        continue
    with Lab(f"bfdbench{hold}{int(bfd)}{napps}") as lab:
        extra = f"  hold time {hold};\n" + ("  bfd on;\n" if bfd else "")
        bird = lab.start_bird(bird_conf(extra=extra) + (BIRD_BFD if bfd else ""))
        if napps > 1:
            Service(lab, PORT).start()
        apps = [app(f"svc{i:05d}", vip(i), monitors=[f"port:tcp:{PORT}"] if napps > 1 else [])
                for i in range(napps)]
        conf = agent_config(apps=apps, extra_bgp=f"bfd: {json.dumps({'enabled': bfd})}")
        Agent(lab, os.path.abspath(a.agent), conf)
        ctl = bird.ctl()
        wait_for(lambda: ctl.has_route(VIP), 120, what="the VIP at BIRD")
        if bfd:
            wait_for(lambda: " Up " in bird.text("show bfd sessions") and
                     "0.300" in bird.text("show bfd sessions"), 20, what="BFD Up at 300 ms")
        record = {}
        if napps > 1:
            first = bfd_session(bird)
            not_up, t_end = 0, time.monotonic() + WATCH
            while time.monotonic() < t_end:
                s = bfd_session(bird)
                not_up += s is None or s[0] != "Up"
                time.sleep(0.2)
            last = bfd_session(bird)
            record = {"watched_s": WATCH, "polls_not_up": not_up,
                      "up_since_unchanged": first == last,
                      "routes_at_bird": bird.imported()[0]}
            print(f"{name}: BFD Up since {first[1]} -> {last[1]}, {not_up} polls not Up, "
                  f"{record['routes_at_bird']} routes at BIRD", flush=True)
        time.sleep(2)  # a keepalive or two into the session
        lab.silence()
        t0 = time.monotonic()
        deadline = t0 + hold + 30
        while ctl.has_route(VIP) and time.monotonic() < deadline:
            time.sleep(0.002)
        took = time.monotonic() - t0
        gone = not ctl.has_route(VIP)
        ctl.close()
        results.append({"case": name, "hold": hold, "bfd": bfd, "apps": napps, "removed": gone,
                        "seconds": round(took, 3), **record})
        print(f"{name:32s} {'removed after' if gone else 'still there after'} {took:7.3f} s",
              flush=True)

table = [[f"silent host, {r['case']}", f"route removed after {r['seconds']:.3f} s"
          if r["removed"] else f"route still there after {r['seconds']:.3f} s", "", ""]
         for r in results]
write_result(8, {"runs": results, "table": table})
