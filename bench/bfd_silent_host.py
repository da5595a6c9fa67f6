#!/usr/bin/env python3
"""Item 7: how long a router keeps the routes of a host that went silent (power loss, a cut
link, a hung kernel: no FIN, no RST), three ways side by side in one run: the default hold time
(90 s), the hold-time stop-gap (9 s), and BFD at 300 ms x 3 with BIRD's `bfd on`. The host's
silence is an nftables drop of everything on its link, set inside its namespace; the removal is
seen on BIRD's control socket, polled every 2 ms."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
from netlab import Agent, Lab, agent_config, app, bird_conf, wait_for  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
a = ap.parse_args()

VIP = "203.0.113.7/32"
BIRD_BFD = ("protocol bfd bfd1 {\n"
            "  interface \"*\" { min rx interval 300 ms; min tx interval 300 ms; multiplier 3; };\n"
            "}\n")
CASES = [  # name, BIRD's hold time (the agent offers 90 s), BFD
    ("hold 90 s", 90, False),
    ("hold 9 s", 9, False),
    ("BFD 300 ms x 3 (hold 90 s)", 90, True),
]

results = []
for name, hold, bfd in CASES:
    with Lab(f"bfdbench{hold}{int(bfd)}") as lab:
        extra = f"  hold time {hold};\n" + ("  bfd on;\n" if bfd else "")
        bird = lab.start_bird(bird_conf(extra=extra) + (BIRD_BFD if bfd else ""))
        conf = agent_config(apps=[app("svc", VIP)],
                            extra_bgp=f"bfd: {json.dumps({'enabled': bfd})}")
        Agent(lab, os.path.abspath(a.agent), conf)
        ctl = bird.ctl()
        wait_for(lambda: ctl.has_route(VIP), 60, what="the VIP at BIRD")
        if bfd:
            wait_for(lambda: " Up " in bird.text("show bfd sessions") and
                     "0.300" in bird.text("show bfd sessions"), 20, what="BFD Up at 300 ms")
        time.sleep(2)  # a keepalive or two into the session
        lab.silence()
        t0 = time.monotonic()
        deadline = t0 + hold + 30
        while ctl.has_route(VIP) and time.monotonic() < deadline:
            time.sleep(0.002)
        took = time.monotonic() - t0
        gone = not ctl.has_route(VIP)
        ctl.close()
        results.append({"case": name, "hold": hold, "bfd": bfd, "removed": gone,
                        "seconds": round(took, 3)})
        print(f"{name:32s} {'removed after' if gone else 'still there after'} {took:7.3f} s",
              flush=True)

write_result(7, {"runs": results})
