#!/usr/bin/env python3
"""The agent against the hostile peer: the agent in a host namespace announces one VIP from
its configuration; the hostile peer listens on port 179 of the router namespace and plays its
cases, one per session (a shard of them: --shard I/N). Asserts every case's reaction, that the
agent reconnected on its schedule and announced its VIP again on every session, that it is
still running at the end, and that SIGTERM then ends it with status 0 and its loopback address
gone.
    hostile_peer_test.py AGENT_BINARY --shard 0/8 [--cases a,b]
"""
import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab", "lib"))
from netlab import (ROUTER_V4, Agent, Lab, agent_binary, agent_config,  # noqa: E402
                    loopback_addrs)

VIP = "203.0.113.10/32"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--shard", default="0/1")
    ap.add_argument("--cases", default="")
    args = ap.parse_args()
    binary = agent_binary([None, args.binary])
    i, n = args.shard.split("/")
    port = 18000 + int(i)
    here = os.path.dirname(os.path.abspath(__file__))
    with Lab(f"hp{i}") as lab:
        conf = agent_config(apps=[{"name": "vrohp", "vip": VIP, "monitors": ["exec:true"]}],
                            listen=f"127.0.0.1:{port}", cleanup_timer="15m")
        agent = Agent(lab, binary, conf)
        count_cmd = (f"ip netns exec {lab.host_ns} curl -s -m 5 http://127.0.0.1:{port}/info | python3 -c "
                     "'import json,sys; d=json.load(sys.stdin) or {}; "
                     "print(sum(f.get(\"state\",{}).get(\"accepted\",0) for f in d.get(\"afi_safis\",[]) "
                     "if f.get(\"state\",{}).get(\"family\",{}).get(\"afi\")==1))'")
        report = lab.path("hostile.jsonl")
        peer = [sys.executable, os.path.join(here, "hostile_peer.py"), "--listen", ROUTER_V4,
                "--peer-as", "65000", "--peer-id", ROUTER_V4,
                "--expect-route", VIP, "--count-cmd", count_cmd, "--shard", args.shard,
                "--report", report, "--min-gap", "9", "--max-gap", "20"]
        if args.cases:
            peer += ["--cases", args.cases]
        p = lab.popen(lab.router_ns, peer, name="hostile")
        try:
            rc = p.wait(timeout=900)
        except Exception:
            rc = None
        results = [json.loads(l) for l in open(report)] if os.path.exists(report) else []
        for r in results:
            extra = f" gap={r['reconnect_gap']}s" if "reconnect_gap" in r else ""
            lab.expect(r["ok"], f"{r['case']} ({r['expect']}): notifications={r.get('notifications')}"
                       f"{extra} {'; '.join(r['problems'])}")
        lab.expect(rc == 0 and results, f"hostile peer finished cleanly (exit {rc}, {len(results)} sessions)")
        lab.expect(agent.running(), "agent still running after every case")
        lab.expect(VIP in loopback_addrs(lab), "VIP still bound to lo while the app is healthy")
        status = agent.stop()
        lab.expect(status == 0, f"SIGTERM ends the agent with status 0 (got {status})")
        lab.expect(VIP not in loopback_addrs(lab), "loopback address removed at shutdown")
        lab.expect(not agent.sanitizer_report(), "no sanitizer report in the agent's output")
        return lab.finish()


if __name__ == "__main__":
    sys.exit(main())
