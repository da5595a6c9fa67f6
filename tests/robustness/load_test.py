#!/usr/bin/env python3
"""Load: many clients register and unregister apps concurrently for a while, as the checks
run and the BGP session to BIRD is up. Then the registry, the router's table and the host
state must agree: every app left registered and healthy has its VIP on lo, one NAT rule and a
route at BIRD; every app left registered but failing has none of them; every app left
unregistered has none of them and is no longer in the registry. The registry is read through
the VIP clash answer: registering another name on a VIP that a registered app holds answers
409. Nothing may be leaked after SIGTERM, and the agent must answer throughout (no deadlock).
    load_test.py AGENT_BINARY [--clients 1000] [--seconds 60] [--tag load]
"""
import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab", "lib"))
import load_clients  # noqa: E402
from netlab import (Agent, Lab, agent_binary, agent_config, bird_conf, hold_ports,  # noqa: E402
                    log, loopback_addrs, nat_rules, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
HELD, FREE = 18900, 18901

PROBE = r"""
import json, sys, urllib.request, urllib.error, concurrent.futures as cf
port, items = int(sys.argv[1]), json.load(open(sys.argv[2]))
def code(path):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60).status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception as e:
        return str(e)
def probe(it):
    # Another name on the app's VIP: 409 while the app holds it, 200 (then undone) otherwise.
    c = code(f"/register?name=vrox{it['k']}&vip={it['vip']}&monitor=port:tcp:{it['free']}")
    if c == 200:
        code(f"/unregister?name=vrox{it['k']}")
    return it["k"], c
with cf.ThreadPoolExecutor(64) as ex:
    print(json.dumps(dict(ex.map(probe, items))))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--tag", default="load")
    args = ap.parse_args()
    binary = agent_binary([None, args.binary])
    port = 18200
    with Lab(args.tag) as lab:
        bird = lab.start_bird(bird_conf(multihop=True))
        hold_ports(lab, [HELD])
        # Every client may hold a connection at once: the limit (256 by default) is not what
        # this load is about.
        conf = agent_config(apps=[{"name": "vrobase", "vip": "203.0.113.80/32",
                                   "monitors": [f"port:tcp:{HELD}"]}],
                            listen=f"127.0.0.1:{port}", cleanup_timer="15m",
                            extra_agent=f"api_max_connections: {args.clients + 64}")
        agent = Agent(lab, binary, conf, args=["-logtostderr"])
        wait_for(lambda: "203.0.113.80/32" in bird.prefixes(), 60, what="session up and base route")
        lab.expect(True, "session up, base route at the router")

        out = lab.path("clients.json")
        log(f"{args.clients} clients for {args.seconds:.0f} s")
        t0 = time.monotonic()
        with open(out, "w") as f:
            r = lab.host([sys.executable, os.path.join(HERE, "load_clients.py"), "--port", str(port),
                          "--clients", str(args.clients), "--seconds", str(args.seconds),
                          "--held-port", str(HELD), "--free-port", str(FREE)], check=False,
                         timeout=args.seconds + 900)
            f.write(r.stdout)
        log(f"clients done after {time.monotonic() - t0:.0f} s: {r.stdout.strip()} {r.stderr.strip()[-500:]}")
        res = json.loads(r.stdout) if r.stdout.strip() else {}
        lab.expect(res.get("stuck_clients") == 0, f"every client finished ({res.get('stuck_clients')} stuck)")
        lab.expect(res.get("requests", 0) > args.clients * 2, f"load was held ({res.get('requests')} requests)")
        lab.expect(not res.get("errors"), f"no failed requests ({res.get('errors')})")
        bad = {k: v for k, v in res.get("status", {}).items() if k not in ("200", "409")}
        lab.expect(not bad, f"only 200 (and 409 for a held VIP) answered ({res.get('status')})")
        lab.expect(agent.running(), "agent alive after the load")

        apps = [load_clients.app_of(k, HELD, FREE) for k in range(args.clients)]
        up = {a["vip"] for a in apps if a["final"] and a["passes"]} | {"203.0.113.80/32"}
        want_rules = {a["nat"].split(":")[1] for a in apps if a["final"] and a["passes"]}

        def agree():
            lo = set(loopback_addrs(lab))
            routes = bird.prefixes()
            rules = nat_rules(lab)
            ports = {l.split("--dport ")[1].split()[0] for l in rules if "--dport " in l}
            return (lo == up and routes == up and ports == want_rules and len(rules) == len(want_rules),
                    lo, routes, rules)

        try:
            wait_for(lambda: agree()[0], 180, interval=1, what="host state and router to settle")
            lab.expect(True, f"{len(up)} VIPs: loopback, router table and NAT rules agree")
        except TimeoutError:
            ok, lo, routes, rules = agree()
            lab.expect(False, f"state disagrees: lo {len(lo)} (missing {sorted(up - lo)[:5]}, extra "
                              f"{sorted(lo - up)[:5]}), router {len(routes)} (missing {sorted(up - routes)[:5]}, "
                              f"extra {sorted(routes - up)[:5]}), NAT rules {len(rules)} for {len(want_rules)}")

        items = [{"k": k, "vip": a["vip"], "free": FREE} for k, a in enumerate(apps)]
        with open(lab.path("probe.json"), "w") as f:
            json.dump(items, f)
        with open(lab.path("probe.py"), "w") as f:
            f.write(PROBE)
        pr = lab.host([sys.executable, lab.path("probe.py"), str(port), lab.path("probe.json")],
                      check=False, timeout=600)
        codes = {int(k): v for k, v in json.loads(pr.stdout or "{}").items()}
        wrong = [k for k, a in enumerate(apps) if codes.get(k) != (409 if a["final"] else 200)]
        lab.expect(len(codes) == len(apps) and not wrong,
                   f"registry holds exactly the apps left registered ({len(wrong)} wrong, e.g. "
                   f"{[(k, codes.get(k)) for k in wrong[:5]]})")
        code, _ = agent.api("/info")
        lab.expect(code == 200, "the control API still answers /info")

        status = agent.stop(timeout=120)
        lab.expect(status == 0, f"SIGTERM ends the agent with status 0 (got {status})")
        lab.expect(loopback_addrs(lab) == {}, f"no loopback address left ({len(loopback_addrs(lab))})")
        lab.expect(nat_rules(lab) == [], f"no NAT rule left ({len(nat_rules(lab))})")
        try:
            wait_for(lambda: not bird.prefixes(), 15, what="router table empty")
            lab.expect(True, "the router holds none of the agent's routes")
        except TimeoutError:
            lab.expect(False, f"router still holds {len(bird.prefixes())} routes")
        lab.expect(not agent.sanitizer_report(), "no sanitizer report in the agent's output")
        return lab.finish()


if __name__ == "__main__":
    sys.exit(main())
