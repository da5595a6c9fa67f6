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
import vrolab  # noqa: E402

VIP = "203.0.113.10/32"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--shard", default="0/1")
    ap.add_argument("--cases", default="")
    args = ap.parse_args()
    binary = vrolab.agent_binary([None, args.binary])
    i, n = args.shard.split("/")
    port = 18000 + int(i)
    here = os.path.dirname(os.path.abspath(__file__))
    with vrolab.Lab(f"hp{i}") as lab:
        conf = vrolab.agent_config(port, apps=[{"name": "vrohp", "vip": VIP, "monitors": ["exec:true"]}])
        agent = vrolab.Agent(lab, binary, conf)
        count_cmd = (f"ip netns exec {lab.host} curl -s -m 5 http://127.0.0.1:{port}/info | python3 -c "
                     "'import json,sys; d=json.load(sys.stdin) or {}; "
                     "print(sum(f.get(\"state\",{}).get(\"accepted\",0) for f in d.get(\"afi_safis\",[]) "
                     "if f.get(\"state\",{}).get(\"family\",{}).get(\"afi\")==1))'")
        report = lab.path("hostile.jsonl")
        peer = [sys.executable, os.path.join(here, "hostile_peer.py"), "--listen", vrolab.ROUTER_IP,
                "--peer-as", str(vrolab.ROUTER_AS), "--peer-id", vrolab.ROUTER_IP,
                "--expect-route", VIP, "--count-cmd", count_cmd, "--shard", args.shard,
                "--report", report, "--min-gap", "9", "--max-gap", "20"]
        if args.cases:
            peer += ["--cases", args.cases]
        p = lab.spawn("hostile", lab.router, peer)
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
        lab.expect(agent.alive(), "agent still running after every case")
        lab.expect(VIP in lab.loopback_addrs(), "VIP still bound to lo while the app is healthy")
        status = agent.stop()
        lab.expect(status == 0, f"SIGTERM ends the agent with status 0 (got {status})")
        lab.expect(VIP not in lab.loopback_addrs(), "loopback address removed at shutdown")
        text = agent.log_text()
        lab.expect("AddressSanitizer" not in text and "ThreadSanitizer" not in text
                   and "runtime error:" not in text, "no sanitizer report in the agent's output")
        return lab.finish()


if __name__ == "__main__":
    sys.exit(main())
