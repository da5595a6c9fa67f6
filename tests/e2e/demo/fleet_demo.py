"""The fleet demo, narrated for a person: anycast itself. Three hosts announce one VIP to two
routers (FRR with ECMP, BIRD with merged paths); a client behind the routers sends a steady
stream of short requests and is spread over the hosts. Then a service dies, a host is
deployed, a host goes silent, and everything comes back, while the client keeps being served.
Every check prints PASS or FAIL; the lab is removed on every way out, Ctrl-C included; when a
check fails the agents' logs are kept and their place printed.

Usage: fleet_demo.py VIPAGENT_BINARY [--fast]   (scripts/demo fleet builds the agent)"""

import argparse
import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab", "lib"))

from demo import DemoFailed, Narrator, needs  # noqa: E402

HOSTS = 3
DRAIN = "  drain_period: 3s\n  linger: 2s\n"  # SIGTERM: withdraw, wait 3 s, wait 2 s, clean up


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--fast", action="store_true", help="no pauses between the steps")
    args = ap.parse_args()
    missing = needs() + [f"the tool {t} (bash scripts/setup installs it)"
                         for t in ("vtysh", "nft") if not shutil.which(t)]
    if missing:
        for m in missing:
            print(f"demo: needs {m}", file=sys.stderr)
        return 1
    if not os.access(args.binary, os.X_OK):
        print(f"demo: no vipagent binary at {args.binary} (scripts/demo builds it)",
              file=sys.stderr)
        return 1

    from netlab import on_signal
    from fleet import BIRD_V4, FRR_V4, VIP, Fleet, FleetOptions

    n = Narrator(args.fast or bool(os.environ.get("VIPAGENT_DEMO_FAST")))
    fleet = Fleet(FleetOptions(hosts=HOSTS, bfd=True, extra_agent=DRAIN), args.binary)

    def interrupted(signum, frame):
        print(f"\n    interrupted: removing the fleet (namespaces {fleet.name}-*)", flush=True)
        on_signal(signum, frame)  # tears every lab down, then exits 128+signum

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupted)

    def until_hops(pred, timeout, what):
        return fleet.wait_hops(pred, timeout, what)

    def show_sets(title="the VIP's next hops in each router's kernel table"):
        names = {h.ip: h.name for h in fleet.hosts}
        for router in ("frr", "bird"):
            hops = sorted(fleet.hops_now(router))
            n.say(f"{'FRR ' if router == 'frr' else 'BIRD'} {VIP}: "
                  + (", ".join(f"{ip} ({names.get(ip, '?')})" for ip in hops) or "(no route)"))

    def spread(client, since):
        counts = client.hosts(since, time.monotonic())
        fails = client.failures(since, time.monotonic())
        total = sum(counts.values()) + len(fails)
        n.say("client: " + ", ".join(f"{h} {c}" for h, c in sorted(counts.items()))
              + f"; failed {len(fails)} of {total}")
        return counts, fails

    every = {h.ip for h in fleet.hosts}

    def without(host):
        rest = every - {host.ip}
        return lambda f, b: f == rest and b == rest

    def full(f, b):
        return f == every and b == every

    print("vipagent fleet demo: one anycast VIP on three hosts, two routers spreading a client's\n"
          "requests over them. Everything runs in network namespaces removed at the end; the\n"
          "machine's own network is not touched. Ctrl-C stops the demo and cleans up.")
    failed_at = None
    with fleet:
        try:
            n.step("The lab",
                   f"{HOSTS} host namespaces on one fabric (192.0.2.0/24), each with vipagent and "
                   "a service that answers with its host name",
                   f"FRR at {FRR_V4} (maximum-paths) and BIRD at {BIRD_V4} (merge paths); every "
                   "host peers with both (bgp.peers)",
                   "a client at 198.51.100.100 behind both routers, the VIP's prefix over both")
            fleet.start()
            t = until_hops(full, 60, "ECMP")
            n.expect(t is not None, f"both routers hold {HOSTS} next hops for {VIP}")
            show_sets()
            frr_route = fleet.frr.vtysh(f"show ip route {VIP}", check=False).stdout
            n.show(f"vtysh -c 'show ip route {VIP}'   (FRR)", "\n".join(
                l for l in frr_route.splitlines() if "via" in l or "Known" in l))
            n.show(f"birdc show route {VIP}   (BIRD)",
                   fleet.bird.cmd(f"show route {VIP}", check=False).stdout)

            n.step("The client's requests spread over the hosts",
                   "20 requests a second, each on a new connection; the routers hash on ports")
            client = fleet.start_client(rate=20, duration=300, timeout=1.0)
            t0 = time.monotonic()
            time.sleep(4)
            counts, fails = spread(client, t0)
            n.expect(len(counts) == HOSTS and not fails,
                     f"all {HOSTS} hosts answer and no request failed")

            h1 = fleet.hosts[0]
            n.step(f"{h1.name}'s service is killed",
                   "its port monitor fails, the agent withdraws the VIP from both routers")
            t = time.monotonic()
            h1.kill_service()
            gone = until_hops(without(h1), 20, "path out")
            n.expect(gone is not None, f"{h1.name} left the ECMP set at both routers "
                     f"(FRR after {_since(fleet.left_at('frr', h1.ip, t), t)}, "
                     f"BIRD after {_since(fleet.left_at('bird', h1.ip, t), t)})")
            show_sets()
            time.sleep(3)
            counts, fails = spread(client, gone + 0.5)
            n.expect(h1.name not in counts and len(counts) == HOSTS - 1 and not fails,
                     "the client is served by the others, no request failed")
            n.say(f"failed while the path was leaving: {len(client.failures(t, gone + 0.5))}")
            h1.start_service()
            n.expect(until_hops(full, 20, "back") is not None,
                     f"{h1.name}'s service is back, so is its path")

            h2 = fleet.hosts[1]
            n.step(f"A deploy on {h2.name}: SIGTERM, new service, agent started again",
                   "SIGTERM withdraws the VIP first, keeps serving through drain_period (3 s) "
                   "and linger (2 s) while the routers move the traffic, then cleans up")
            t = time.monotonic()
            rc = h2.stop_agent(signal.SIGTERM)
            n.expect(rc == 0, f"the agent exited with status {rc}")
            gone = until_hops(without(h2), 20, "path out")
            n.expect(gone is not None, f"{h2.name} left both ECMP sets")
            n.expect(h2.lo_vips() == [] and h2.nat_rules() == [],
                     "no VIP on lo and no NAT rule left behind")
            h2.kill_service()
            h2.start_service()
            h2.start_agent()
            back = until_hops(full, 40, "back")
            n.expect(back is not None, f"{h2.name} is back in both ECMP sets")
            fails = client.failures(t, back)
            n.expect(not fails, f"no request failed during the deploy ({len(fails)} failed)")

            h3 = fleet.hosts[2]
            n.step(f"{h3.name} goes silent: every packet on its link dropped (no FIN, no RST)",
                   "BFD (300 ms x 3) between each router and each agent notices within a "
                   "second; the BGP hold time (90 s) would take a minute or more")
            t = time.monotonic()
            h3.silence(True)
            gone = until_hops(without(h3), 20, "silent host out")
            n.expect(gone is not None, f"both routers removed {h3.name} after "
                     f"{_since(gone, t)} (FRR {_since(fleet.left_at('frr', h3.ip, t), t)}, "
                     f"BIRD {_since(fleet.left_at('bird', h3.ip, t), t)})")
            show_sets()
            n.say(f"failed until then (requests hashed to the silent host): "
                  f"{len(client.failures(t, gone + 1))}")
            time.sleep(2)
            counts, fails = spread(client, gone + 1.5)
            n.expect(h3.name not in counts and not fails,
                     "the others serve every request since")

            n.step("Everything back", f"{h3.name} speaks again; its agent reconnects")
            h3.silence(False)
            back = until_hops(full, 90, "all back")
            n.expect(back is not None, f"all {HOSTS} hosts in both ECMP sets again")
            show_sets()
            time.sleep(3)
            counts, fails = spread(client, back + 0.5)
            n.expect(len(counts) == HOSTS and not fails, "all hosts answer, no failure")
            client.stop()
        except Exception as e:
            if not isinstance(e, DemoFailed):
                n.fail(f"unexpected error: {e!r}")
            failed_at = True
            fleet.keep = True
            for h in fleet.hosts:
                print(f"\n    last lines of {h.name}'s agent log:")
                for line in h.log_tail(12):
                    print(f"      {line}")
        print(f"\nRemoving the fleet: namespaces {fleet.name}-*, FRR, BIRD, the agents.")
    if failed_at:
        logs = ", ".join(os.path.basename(p) for p in fleet.agent_logs())
        print(f"agent logs kept in {fleet.dir} ({logs})")
    print(f"fleet demo: {n.passed} passed, {n.failed} failed "
          f"({time.monotonic() - n.t0:.0f}s)")
    return 0 if n.failed == 0 else 1


def _since(t, t0):
    return "-" if t is None else f"{t - t0:.2f}s"


if __name__ == "__main__":
    sys.exit(main())
