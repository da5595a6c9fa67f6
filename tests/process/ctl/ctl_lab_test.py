#!/usr/bin/env python3
"""vipagentctl against an agent whose session with a real router (BIRD 2, in a lab of network
namespaces) is up: both tables name the session's state in the same word, `status` shows how
long it has been up, and `status NAME` the one app.
Usage: ctl_lab_test.py VIPAGENT VIPAGENTCTL SCENARIO; exit 77 (skipped) without root."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
from netlab import (ROUTER_V4, Agent, agent_config, bird_conf, check,  # noqa: E402
                    run_scenarios, wait_for)

CTL = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else ""


def ctl(lab, agent, *args):
    p = lab.ns(lab.host_ns, [CTL, "-addr", agent.api_addr, *args], check=False, timeout=40)
    return p.returncode, p.stdout, p.stderr


def established(lab, binary):
    bird = lab.start_bird(bird_conf())
    conf = agent_config(apps=[{"name": "web", "vip": "10.77.0.1/32"}],
                        extra_bgp="first_connect_delay: 0s")
    agent = Agent(lab, binary, conf)
    agent.wait_api()
    wait_for(lambda: bird.established(), 60, what="the session at BIRD")
    # /status shows the peers of a snapshot refreshed apart from /peers: wait for it to say so.
    row = re.compile(rf"^{re.escape(ROUTER_V4)}\s+65000\s+established\s+(\S+)\s+(\d+)$", re.M)
    out = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and row.search(r[1]) else None)(
        ctl(lab, agent, "status")), 30, what="status: the peer established")
    uptime = row.search(out).group(1)
    check(re.fullmatch(r"(\d+d)?(\d+h)?(\d+m)?\d+s", uptime) is not None,
          f"status: the peer's UPTIME is a duration ({uptime!r} in {out!r})")
    rc, out, err = ctl(lab, agent, "peers")
    check(rc == 0 and re.search(rf"^{re.escape(ROUTER_V4)}\s+65000\s+established\s+"
                                r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ\s", out, re.M) is not None,
          f"peers: the same word and the time it came up ({out!r})")
    rc, out, err = ctl(lab, agent, "status", "web")
    check(rc == 0 and re.search(r"^web\s+10\.77\.0\.1/32\s+up\s", out, re.M) is not None,
          f"status web: the app is up ({rc}, {out!r}, {err!r})")
    check(agent.terminate() == 0, "the agent stops with status 0")


if __name__ == "__main__":
    run_scenarios({"established": established})
