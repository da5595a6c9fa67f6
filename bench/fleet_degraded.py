#!/usr/bin/env python3
"""The fleet lab's degraded row: one host of n turns degraded (its degraded monitor fails while
its service keeps answering), so the agent announces its VIP with a higher MED; the host's path
must leave the ECMP set at both routers (FRR maximum-paths, BIRD merge paths) while the route
stays, and the client's requests move to the other hosts with none failing. Then the host
passes again and its path returns. Measured from outside the agent: when each router's kernel
table lost and regained the host's next hop, the client's failed requests, and whether both
routers kept the host's route throughout.

    fleet_degraded.py --agent BUILD/vipagent [--hosts 8] [--runs 3] [--med 100] [--out FILE]"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab", "lib"))
from fleet import Fleet, FleetOptions  # noqa: E402

# Fails while the marker of this host (named after its eth0 address) exists.
CHECK = """#!/bin/sh
for a in $(ip -4 -o addr show dev eth0 | awk '{{print $4}}'); do
  [ -e {dir}/degraded-${{a%/*}} ] && exit 1
done
exit 0
"""


def note(*parts):
    print(*parts, flush=True)


def marker(fleet, h):
    return fleet.path(f"degraded-{h.ip}")


def prefixes_kept(fleet, h):
    """Whether both routers still hold a route from the host."""
    got = fleet.prefixes_received()
    return got["frr"].get(h.ip, 0) > 0 and got["bird"].get(h.ip, 0) > 0


def one_run(fleet, client, h):
    every = {x.ip for x in fleet.hosts}
    t0 = time.monotonic()
    open(marker(fleet, h), "w").close()
    out = fleet.wait_hops(lambda f, b: h.ip not in f and h.ip not in b, 30, "out")
    sample = {"left": {}, "back": {}}
    for router in ("frr", "bird"):
        t = fleet.left_at(router, h.ip, t0)
        sample["left"][router] = None if t is None else round(t - t0, 3)
    time.sleep(2)  # the path stays out while the host stays degraded
    sample["kept_announced"] = prefixes_kept(fleet, h)
    sample["still_out"] = h.ip not in fleet.hops_now("frr") and h.ip not in fleet.hops_now("bird")
    t1 = time.monotonic()
    os.remove(marker(fleet, h))
    back = fleet.wait_hops(lambda f, b: f == every and b == every, 30, "full")
    for router in ("frr", "bird"):
        t = fleet.all_hops_at(router, [h.ip], t1)
        sample["back"][router] = None if t is None else round(t - t1, 3)
    until = max(back or time.monotonic(), t1) + 1
    sample["failed"] = len(client.failures(t0, until))
    sample["requests"] = len(client.records(t0, until))
    if out is None:
        sample["error"] = "the path did not leave both routers within 30 s"
    return sample


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--hosts", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--med", type=int, default=100)
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    samples = []
    opts = FleetOptions(hosts=a.hosts, name="fleet_degraded",
                        extra_app=("    degraded_monitors:\n      - exec:{check}\n"
                                   f"    route: {{degraded: {{med: {a.med}}}}}\n"))
    with Fleet(opts, a.agent) as fleet:
        check = fleet.write("degraded-check.sh", CHECK.format(dir=fleet.dir))
        os.chmod(check, 0o755)
        fleet.opts.extra_app = fleet.opts.extra_app.replace("{check}", check)
        fleet.start()
        every = {h.ip for h in fleet.hosts}
        if fleet.wait_hops(lambda f, b: f == every and b == every, 90, "full") is None:
            note("the fleet did not come up")
            return 1
        client = fleet.start_client(rate=20, duration=3000, timeout=1.0)
        time.sleep(2)
        h = fleet.hosts[-1]
        for run in range(a.runs):
            s = one_run(fleet, client, h)
            samples.append(s)
            note(f"  run {run + 1}: {s}")
        client.stop()
    result = {"row": "degraded: one host of n announces a higher MED", "hosts": a.hosts,
              "med": a.med, "samples": samples}
    note(json.dumps(result))
    if a.out:
        with open(a.out, "w") as f:
            json.dump(result, f, indent=1)
    ok = all(s.get("failed") == 0 and s.get("kept_announced") and s.get("still_out")
             and "error" not in s for s in samples)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
