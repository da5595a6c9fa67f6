#!/usr/bin/env python3
"""Router restart to routes back: BIRD killed (SIGKILL) with the agent's route held, restarted
20 s later; the time from its restart to the route back in its table (its control socket
polled every 20 ms). Modes: `accept` (accept_incoming, BIRD connecting actively with its own
defaults), `retry` (connect_retry 5s, BIRD passive), `shipped` (the shipped
configuration's timers, BIRD passive), `default` (neither: the 120-239 s
schedule; slow, not run unless asked)."""
import argparse
import json
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab",
                                "lib"))
from netlab import Agent, Lab, agent_config, app, bird_conf, frr_conf, wait_for  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--modes", default="accept,retry")
ap.add_argument("--down", type=float, default=20.0, help="seconds the router stays down")
ap.add_argument("--router", default="bird", choices=("bird", "frr", "frr-bfd"),
                help="frr: zebra and bgpd, passive, shipped mode only; frr-bfd: with bfdd, "
                     "`neighbor X bfd` and the agent's BFD at 300 ms x 3")
a = ap.parse_args()

VIP = "203.0.113.1/32"
MODES = {
    "accept": ({"accept_incoming": True}, True),
    "retry": ({"connect_retry": "5s"}, False),
    "default": ({}, False),
    # examples/agent.yaml's timers, BIRD passive.
    "shipped": ({"first_connect_delay": "0s", "idle_hold": "1s", "connect_retry": "5s"}, False),
}


def once(mode):
    settings, active = MODES[mode]
    with Lab(f"rr{mode}") as lab:
        s = lab.site
        peer = {"peer_ip": s.router_v4, "peer_as": 65000, "local_ip": s.host_v4, **settings}
        if a.router != "bird":
            bfd = a.router == "frr-bfd"
            if bfd:
                peer["bfd"] = {"enabled": True, "min_tx": "300ms", "min_rx": "300ms",
                               "multiplier": 3}
            frr = lab.start_frr(frr_conf(site=s, extra=f" neighbor {s.host_v4} bfd\n" if bfd
                                         else ""), daemons=("bgpd", "bfdd") if bfd else ("bgpd",))
            Agent(lab, os.path.abspath(a.agent),
                  agent_config(apps=[app("web", VIP)], peers=[peer]))
            wait_for(lambda: frr.route(VIP), 60, what="the route")
            frr.stop(signal.SIGKILL)
            time.sleep(a.down)
            t0 = time.monotonic()
            frr.start()  # zebra and the daemons, each waited for
            deadline = t0 + 300
            while time.monotonic() < deadline and not frr.route(VIP):
                time.sleep(0.02)
            return time.monotonic() - t0
        conf = bird_conf(site=s)
        if active:
            conf = conf.replace("  passive on;\n", "")
        bird = lab.start_bird(conf)
        Agent(lab, os.path.abspath(a.agent), agent_config(apps=[app("web", VIP)], peers=[peer]))
        wait_for(lambda: bird.route(VIP), 60, what="the route")
        bird.stop(signal.SIGKILL)
        time.sleep(a.down)
        t0 = time.monotonic()
        bird.start()
        ctl = bird.ctl()
        deadline = t0 + 300
        while time.monotonic() < deadline and not ctl.has_route(VIP):
            time.sleep(0.02)
        took = time.monotonic() - t0
        ctl.close()
        return took


results = {}
for mode in a.modes.split(","):
    results[mode] = [once(mode) for _ in range(a.runs)]
    r = results[mode]
    print(f"{mode}: min {min(r):.2f} s, median {statistics.median(r):.2f} s, max {max(r):.2f} s "
          f"({len(r)} runs)", flush=True)
print(json.dumps(results))
write_result(9, {"runs": results, "table": [
    [f"router restart to route back, {mode} (n={len(r)})",
     f"min/med/max {min(r):.2f}/{statistics.median(r):.2f}/{max(r):.2f} s", "", ""]
    for mode, r in results.items()]})
