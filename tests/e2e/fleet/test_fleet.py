"""A 4-host fleet behind FRR and BIRD, with a client's requests spread over it by ECMP, through
a service killed on one host, an agent killed with SIGKILL (and what its journal lets the next
run remove) and a drained deploy (SIGTERM with drain_period and linger, restart).
Only outcomes that hold whatever the machine's speed are asserted: which paths each router
holds, that the others keep serving, the host state left behind, and that a draining host
fails no request itself (its packet capture tells). Failed requests during a change are
printed, not asserted: they depend on timing and on the routers' rehash.

`hitless`: the agent's restart in place (SIGUSR2) on one host of the fleet while the client's
requests run, after its binary was replaced as a package upgrade replaces it: same PID, now
running the new file, no ECMP change at either router, no failed request, no address removed
on the host.

Usage: test_fleet.py VIPAGENT_BINARY [hitless]; exit 77 (skipped) without root."""

import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "restart"))

from fleet import VIP_ADDR, Fleet, FleetOptions  # noqa: E402
from netlab.capture import Capture  # noqa: E402
from host_kept import AddressWatch  # noqa: E402

HOSTS = 4
WAIT = 30  # bound of every wait for the routers


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


def without(fleet, host):
    others = {h.ip for h in fleet.hosts} - {host.ip}
    return lambda f, b: f == others and b == others


def full(fleet):
    every = {h.ip for h in fleet.hosts}
    return lambda f, b: f == every and b == every


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def served_after(client, since, until, host):
    """Requests in [since, until): all answered, none by `host`, by at least two others."""
    recs = client.records(since, until)
    counts = client.hosts(since, until)
    return (len(recs) > 0 and all(r["ok"] for r in recs) and host.name not in counts
            and len(counts) >= 2), recs, counts


RST = 0x04


def failed_by(capture, fails):
    """The failed requests a host's capture shows it failing itself (it reset the connection,
    it answered none of the packets that reached it, or it took the request's bytes and sent
    none back), and the ports of the requests it served. A request that never reached the
    host, or whose packets the routers moved elsewhere mid-connection (reset by the host they
    moved to), is the routers' doing."""
    sent_rst, sent_any, sent_data, got_any, got_data = set(), set(), set(), set(), set()
    for _t, src, sport, dst, dport, flags, payload in capture.packets():
        if src == VIP_ADDR and sport == 80:
            sent_any.add(dport)
            if flags & RST:
                sent_rst.add(dport)
            if payload:
                sent_data.add(dport)
        elif dst == VIP_ADDR and dport == 80:
            got_any.add(sport)
            if payload:
                got_data.add(sport)

    def own(port):
        return (port in sent_rst or (port in got_any and port not in sent_any) or
                (port in got_data and port not in sent_data))
    return [r for r in fails if own(r["port"])], got_data & sent_data


def scenario(fleet):
    fleet.start()
    check(fleet.wait_hops(full(fleet), 60, "all paths") is not None,
          f"both routers hold {HOSTS} next hops for the VIP (ECMP)")
    client = fleet.start_client(rate=20, duration=240, timeout=1.0)
    time.sleep(3)
    counts = client.hosts()
    check(len(counts) >= 2 and not client.failures(),
          f"the client is served by several hosts without failures: {counts}")

    # 1. service killed on one host
    h1 = fleet.hosts[0]
    t = time.monotonic()
    h1.kill_service()
    gone = fleet.wait_hops(without(fleet, h1), WAIT, "host1 out")
    check(gone is not None, f"{h1.name}'s path left the ECMP set at both routers")
    print(f"   left FRR after {fleet.left_at('frr', h1.ip, t) - t:.2f}s, "
          f"BIRD after {fleet.left_at('bird', h1.ip, t) - t:.2f}s; "
          f"failed requests meanwhile: {len(client.failures(t, gone + 0.5))}")
    time.sleep(3)
    ok, recs, counts = served_after(client, gone + 0.5, time.monotonic(), h1)
    check(ok, f"after that every request is answered, by the others: {counts} ({len(recs)})")
    h1.start_service()
    check(fleet.wait_hops(full(fleet), WAIT, "host1 back") is not None,
          f"{h1.name} is back in both ECMP sets once its service is")

    # 2. agent killed with SIGKILL
    h2 = fleet.hosts[1]
    t = time.monotonic()
    h2.stop_agent(signal.SIGKILL, timeout=10)
    gone = fleet.wait_hops(without(fleet, h2), WAIT, "host2 out")
    check(gone is not None, f"the routers withdrew {h2.name}'s paths when its sessions dropped")
    print(f"   after {gone - t:.2f}s; failed requests meanwhile: "
          f"{len(client.failures(t, gone + 0.5))}")
    # Started again without the app: the journal of the killed run says what it added.
    h2.start_agent(with_apps=False)
    clean = wait_until(lambda: not h2.lo_vips() and not h2.nat_rules(), 15)
    check(clean, f"restarted without the app, the agent removed the killed run's VIP and DNAT "
          f"rule: lo {h2.lo_vips()}, nat {h2.nat_rules()}")
    # The journal is replayed early in the start; an orderly stop is asked for once the start
    # is over, which its control API answering tells.
    check(wait_until(lambda: h2.api("/status")[0] == 200, 30), "that agent finished its start")
    check(h2.stop_agent(signal.SIGTERM) == 0, "that agent stopped")
    h2.start_agent()
    check(fleet.wait_hops(full(fleet), 60, "host2 back") is not None,
          f"the restarted agent on {h2.name} is back in both ECMP sets")
    check(h2.lo_vips() == ["203.0.113.10/32"],
          f"after the restart exactly one VIP on lo: {h2.lo_vips()}")
    dnat = [r for r in h2.nat_rules() if "DNAT" in r]
    check(len(dnat) == 1, f"after the restart exactly one DNAT rule: {dnat}")

    # 3. deploy: SIGTERM (withdraw, drain_period, linger, then the host state goes), the agent
    # and the service restarted. What the agent controls is its own host: while it drains, the
    # VIP and the DNAT rule stay, so no request that reaches it fails there. When its path
    # leaves, the routers rehash flows, and a request in flight then may be reset by the host
    # its packets move to: that is the routers' doing, printed and not counted. The draining
    # host's packets, captured on its link, tell which failures are its own.
    time.sleep(1)
    h3 = fleet.hosts[2]
    capture = Capture(fleet.lab, h3.ns, "eth0", name="host3-deploy", filt="tcp port 80")
    # Two seconds of serving as usual first: the capture then holds requests it answered.
    t = time.monotonic()
    time.sleep(2)
    rc = h3.stop_agent(signal.SIGTERM, timeout=40)
    check(rc == 0, f"SIGTERM: the agent on {h3.name} exited with status {rc}")
    gone = fleet.wait_hops(without(fleet, h3), WAIT, "host3 out")
    check(gone is not None, f"{h3.name}'s paths left both routers on SIGTERM")
    check(h3.lo_vips() == [] and h3.nat_rules() == [],
          f"no VIP on lo and no NAT rule left on {h3.name}")
    until = time.monotonic()
    fails = client.failures(t, until)
    capture.stop()
    own, served = failed_by(capture, fails)
    answered = {r["port"] for r in client.records(t, until) if r["host"] == h3.name}
    check(answered and answered <= served,
          f"{h3.name}'s capture holds the {len(answered)} requests it answered meanwhile")
    check(not own, f"the draining {h3.name} failed no request itself: {own[:3]}")
    print(f"   requests failed meanwhile, all by the routers' rehash: {len(fails)} "
          f"({sorted({r['err'] for r in fails})})")
    h3.kill_service()
    h3.start_service()
    h3.start_agent()
    check(fleet.wait_hops(full(fleet), 60, "host3 back") is not None,
          f"{h3.name} is back in both ECMP sets after the deploy")
    t = time.monotonic()
    time.sleep(3)
    ok = [r["ok"] for r in client.records(t, time.monotonic())]
    check(ok and all(ok) and len(client.hosts(t, time.monotonic())) >= 2,
          "the whole fleet serves again without failures")
    client.stop()


SHIPPED_PEER = ("      first_connect_delay: 0s\n      idle_hold: 1s\n      connect_retry: 5s\n"
                "      graceful_restart: {enabled: true, restart_time: 60s}\n")


def hitless(fleet):
    # The agents run a copy in the lab's folder, which the upgrade below replaces.
    path = fleet.path("vipagent")
    shutil.copy2(fleet.binary, path)
    fleet.binary = path
    fleet.start()
    check(fleet.wait_hops(full(fleet), 60, "all paths") is not None,
          f"both routers hold {HOSTS} next hops for the VIP (ECMP)")
    h = fleet.hosts[0]
    check(wait_until(lambda: h.api("/status")[0] == 200, 30), f"{h.name}'s agent answers")
    client = fleet.start_client(rate=20, duration=120, timeout=1.0)
    addresses = AddressWatch(fleet.lab, ns=h.ns)
    check(wait_until(lambda: client.records(), 30), "the client's requests are answered")
    check(not client.failures(), "the client is served without failures before the restart")

    pid = h.agent.pid
    new = path + ".new"
    shutil.copy2(path, new)
    os.rename(new, path)  # a package upgrade's file swap; the agent still runs the old file
    t0 = time.monotonic()
    h.signal_agent(signal.SIGUSR2)
    # The restart's own outcome: the process, running the new file, serving its API again.
    check(wait_until(lambda: h.agent.poll() is None and
                     os.stat(f"/proc/{pid}/exe").st_ino == os.stat(path).st_ino, 30),
          f"{h.name}'s agent runs the replaced binary under the same PID {pid}")
    check(wait_until(lambda: h.api("/status")[0] == 200, 30), "it answers its API again")
    time.sleep(10)  # what a restart would disturb shows within this
    t1 = time.monotonic()
    changes = {r: fleet.transitions(r, t0, t1) for r in ("frr", "bird")}
    check(changes == {"frr": 0, "bird": 0}, f"no ECMP change at either router: {changes}")
    check(fleet.wait_hops(full(fleet), 1, "all paths") is not None,
          "both routers still hold every host's path")
    fails = client.failures(t0, t1)
    check(not fails, f"no request failed: {fails[:3]}")
    deleted = addresses.deleted(VIP_ADDR)
    check(not deleted, f"no address removed on {h.name}: {deleted[:3]}")
    check(h.lo_vips() == ["203.0.113.10/32"], f"the VIP on lo throughout: {h.lo_vips()}")
    check(h.agent.poll() is None and h.agent.pid == pid, "still the same process")
    client.stop()


def main():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    binary = sys.argv[1]
    started = time.monotonic()
    if sys.argv[2:] == ["hitless"]:
        with Fleet(FleetOptions(hosts=HOSTS, extra_peer=SHIPPED_PEER, name="fleet_hitless"),
                   binary) as fleet:
            try:
                hitless(fleet)
            except BaseException:
                fleet.keep = True
                print("\n".join(fleet.hosts[0].log_tail(30)), file=sys.stderr)
                print(f"---- route changes: {fleet.routes}", file=sys.stderr)
                raise
        print(f"PASS fleet hitless restart ({time.monotonic() - started:.0f}s)")
        return 0
    # The drain is long against the routers' reaction (tens of milliseconds), so no request
    # reaches the host after its VIP is gone, however slow the machine.
    drain = "  drain_period: 3s\n  linger: 2s\n"
    with Fleet(FleetOptions(hosts=HOSTS, extra_agent=drain), binary) as fleet:
        try:
            scenario(fleet)
        except BaseException:
            fleet.keep = True
            for h in fleet.hosts:
                print(f"---- {h.name}: last lines of the agent's log\n" +
                      "\n".join(h.log_tail(20)), file=sys.stderr)
            print(f"---- route changes: {fleet.routes}", file=sys.stderr)
            print(f"---- kept: {fleet.dir}", file=sys.stderr)
            raise
    print(f"PASS fleet ({time.monotonic() - started:.0f}s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
