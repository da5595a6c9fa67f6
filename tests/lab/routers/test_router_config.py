"""The router configurations of README.md's "Router configuration", each run as written against
the agent: a block is found by the `<!-- lab: NAME -->` comment before it. One router start per
block; each checks what the README says of it: the session, the VIP's route, BFD of the right
kind, ECMP over two hosts in the router's kernel table, the graceful restart helper, and the
drain (GRACEFUL_SHUTDOWN lowering the draining host's local preference, so its path leaves the
ECMP set).

Single hop: router 192.0.2.1 on a bridge with hosts 192.0.2.10 and 192.0.2.11. Multi-hop: the
lab library's hop lab (router 100.64.0.1, host 192.0.2.10 behind a forwarding namespace).

Usage: test_router_config.py VIPAGENT_BINARY SCENARIO; exit 77 (skipped) without root."""

import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from netlab import (Agent, Bird, Frr, OpenBgpd, check, kernel_hops, run_scenarios,  # noqa: E402
                    wait_for)

README = os.path.join(HERE, "..", "..", "..", "README.md")
VIP = "203.0.113.7/32"
ROUTER, HOSTS = "192.0.2.1", ("192.0.2.10", "192.0.2.11")
FAR_ROUTER = "100.64.0.1"
WAIT = 60  # bound of every wait for a session or a route
BFD = {"enabled": True, "min_tx": "300ms", "min_rx": "300ms", "multiplier": 3}
GR = {"enabled": True, "restart_time": "60s"}


def snippet(name):
    """The code block after `<!-- lab: name -->` in README.md."""
    with open(README) as f:
        text = f.read()
    m = re.search(rf"<!-- lab: {re.escape(name)} -->\n```\n(.*?)```", text, re.S)
    if not m:
        raise AssertionError(f"README.md has no block marked {name!r}")
    return m.group(1)


def conf(peer, drain="60s"):
    """The agent's file: one app without monitors (always up) and one peer."""
    return (f"agent:\n  listen_addr: 127.0.0.1:9180\n  monitor_interval: 1s\n"
            f"  cleanup_timer: 60s\n  drain_period: {drain}\n"
            f"bgp:\n  local_as: 65001\n  peers:\n    - {json.dumps(peer)}\n"
            f"apps:\n  - name: web\n    vip: {VIP}\n")


def peer(router, host, bfd=True, active_router=False):
    p = {"peer_ip": router, "peer_as": 65000, "local_ip": host, "graceful_restart": GR}
    if bfd:
        p["bfd"] = BFD
    if active_router:
        # The agent waits long before connecting itself: the session that comes up is the
        # router's connection.
        p.update(accept_incoming=True, first_connect_delay="600s")
    return p


def single_hop_lab(lab):
    """Router namespace "r" with a bridge, hosts "h1" and "h2" on it."""
    r = lab.netns("r")
    lab.ns(r, ["ip", "link", "add", "br0", "type", "bridge"])
    lab.ns(r, ["ip", "addr", "add", f"{ROUTER}/24", "dev", "br0"])
    lab.ns(r, ["ip", "link", "set", "br0", "up"])
    hosts = []
    for i, ip in enumerate(HOSTS, 1):
        h = lab.netns(f"h{i}")
        lab.link(r, h, (), (f"{ip}/24",), if_a=f"p{i}", if_b="eth0")
        lab.ns(r, ["ip", "link", "set", f"p{i}", "master", "br0"])
        lab.ns(h, ["ip", "route", "add", "default", "via", ROUTER])
        hosts.append(h)
    return r, hosts


def start_agents(lab, binary, hosts, **kw):
    return [Agent(lab, binary, conf(peer(ROUTER, ip, **kw)), ns=ns, name=f"agent{i}")
            for i, (ns, ip) in enumerate(zip(hosts, HOSTS), 1)]


def router_connected(lab, ns):
    """The agent's session runs on a connection the router opened (to the agent's port 179)."""
    out = lab.ns(ns, ["ss", "-tnH", "state", "established", "( sport = :179 )"]).stdout
    return bool(out.strip())


def agent_bfd_up(agent):
    doc = agent.info() or {}
    return ((doc.get("bfd") or {}).get("state") or "").lower() == "up"


def ecmp(lab, r, hops, what):
    wait_for(lambda: kernel_hops(lab, r, VIP) == set(hops), WAIT, what=what)
    check(True, f"{what}: {sorted(hops)}")


def drained(lab, agents, r, local_pref):
    """Drains host 1: its path's local preference drops to 0 and it leaves the ECMP set."""
    status, body = agents[0].api("/drain?name=web")
    check(status == 200, f"/drain answered {status} {body!r}")
    wait_for(lambda: local_pref(HOSTS[0]) == 0, WAIT, what="local preference 0 of host 1")
    check(local_pref(HOSTS[1]) not in (0, None), "host 2's path keeps its local preference")
    if r:
        ecmp(lab, r, HOSTS[1:], "the draining host's path left the ECMP set")


# ---- BIRD ----
def bird_local_pref(bird, protocol):
    out = bird.text(f"show route {VIP} protocol {protocol} all")
    m = re.search(r"BGP\.local_pref: (\d+)", out)
    return int(m.group(1)) if m else None


def bird_single_hop(lab, binary):
    r, hosts = single_hop_lab(lab)
    bird = Bird(lab, snippet("bird-single-hop"), r)
    agents = start_agents(lab, binary, hosts)
    for p in ("host1", "host2"):
        wait_for(lambda: bird.established(p), WAIT, what=f"BIRD's session {p}")
    check(True, "both sessions Established")
    ecmp(lab, r, HOSTS, "merge paths: both hosts are next hops of the VIP in BIRD's kernel "
         "table")
    wait_for(lambda: all(agent_bfd_up(a) for a in agents), WAIT, what="BFD Up")
    sessions = bird.text("show bfd sessions")
    check(all(re.search(rf"{re.escape(ip)}\s+br0\s+Up", sessions) for ip in HOSTS) and
          not any(a.info()["bfd"].get("multihop") for a in agents),
          f"single-hop BFD Up at BIRD and the agents:\n{sessions}")
    proto = bird.protocol("host1")
    check("Graceful restart" in proto and "Restart time: 60" in proto,
          "BIRD took the agent's graceful restart capability (restart time 60 s)")
    drained(lab, agents, r, lambda ip: bird_local_pref(
        bird, "host1" if ip == HOSTS[0] else "host2"))


def bird_multihop(lab, binary):
    bird = lab.start_bird(snippet("bird-multihop"))
    agent = Agent(lab, binary, conf(peer(FAR_ROUTER, HOSTS[0], active_router=True)))
    wait_for(lambda: bird.established("host1"), WAIT, what="BIRD's session")
    check(router_connected(lab, lab.host_ns), "BIRD connected to the agent (active)")
    wait_for(lambda: bird.route(VIP), WAIT, what="the VIP at BIRD")
    check(bird_local_pref(bird, "host1") == 100, "the VIP arrived at BIRD, local pref 100")
    wait_for(lambda: agent_bfd_up(agent), WAIT, what="BFD Up at the agent")
    sessions = bird.text("show bfd sessions")
    check(re.search(r"192\.0\.2\.10\s+\S+\s+Up", sessions), f"BFD Up at BIRD:\n{sessions}")
    check(agent.info()["bfd"].get("multihop") is True,
          f"the agent runs multi-hop BFD: {agent.info()['bfd']}")


# ---- FRR ----
def frr_paths(frr):
    return frr.json(f"show bgp ipv4 unicast {VIP} json").get("paths") or []


def frr_local_pref(frr, ip):
    for p in frr_paths(frr):
        if (p.get("peer") or {}).get("peerId") == ip:
            return p.get("locPrf", 100)
    return None


def frr_bfd(frr, ip):
    for p in frr.json("show bfd peers json") or []:
        if isinstance(p, dict) and p.get("peer") == ip:
            return p
    return {}


def frr_checks(frr, ips, multihop):
    for ip in ips:
        wait_for(lambda: frr_bfd(frr, ip).get("status") == "up", WAIT, what=f"FRR's BFD to {ip}")
        b = frr_bfd(frr, ip)
        check(bool(b.get("multihop")) == multihop,
              f"FRR's BFD to {ip} Up, {'multi' if multihop else 'single'}-hop: {b}")
        gr = frr.neighbor(ip).get("gracefulRestartInfo") or {}
        check(str(gr.get("localGrMode")).startswith("Helper") and
              gr.get("timers", {}).get("receivedRestartTimer") == 60,
              f"FRR is graceful restart helper towards {ip}, restart time 60 s: {gr}")
        caps = (frr.neighbor(ip).get("neighborCapabilities") or {}).get("gracefulRestart")
        check(caps == "advertisedAndReceived",
              f"FRR received the agent's graceful restart capability: {caps}")


def frr_single_hop(lab, binary):
    r, hosts = single_hop_lab(lab)
    frr = Frr(lab, snippet("frr-single-hop"), r, daemons=("bgpd", "bfdd"))
    agents = start_agents(lab, binary, hosts)
    for ip in HOSTS:
        wait_for(lambda: frr.established(ip), WAIT, what=f"FRR's session to {ip}")
    ecmp(lab, r, HOSTS, "maximum-paths: both hosts are next hops of the VIP in zebra's "
         "kernel route")
    frr_checks(frr, HOSTS, multihop=False)
    drained(lab, agents, r, lambda ip: frr_local_pref(frr, ip))


def frr_multihop(lab, binary):
    # The route to the hosts, as an IGP would give it: FRR does not resolve a peer's address
    # through a default route (without `ip nht resolve-via-default` in zebra).
    lab.router(["ip", "route", "add", "192.0.2.0/24", "via", "100.64.0.254"])
    frr = lab.start_frr(snippet("frr-multihop"), daemons=("bgpd", "bfdd"))
    Agent(lab, binary, conf(peer(FAR_ROUTER, HOSTS[0], active_router=True)))
    wait_for(lambda: frr.established(HOSTS[0]), WAIT, what="FRR's session")
    check(router_connected(lab, lab.host_ns), "FRR connected to the agent (active)")
    wait_for(lambda: frr.route(VIP), WAIT, what="the VIP at FRR")
    check(True, "the VIP arrived at FRR")
    frr_checks(frr, HOSTS[:1], multihop=True)


# ---- OpenBGPD ----
def openbgpd_conf(text):
    """The block with the lab's control socket and no FIB writes (the portable bgpd here)."""
    return text.replace("\nlisten on", '\nsocket "@SOCKET@"\nfib-update no\nlisten on', 1)


def openbgpd_paths(bgpd):
    return [p for p in bgpd.json(["show", "rib", "detail", VIP]).get("rib", [])
            if p.get("prefix") == VIP]


def openbgpd_local_pref(bgpd, ip):
    for p in openbgpd_paths(bgpd):
        if (p.get("neighbor") or {}).get("remote_addr") == ip:
            return p.get("localpref")
    return None


def openbgpd_path(bgpd, ip):
    for p in openbgpd_paths(bgpd):
        if (p.get("neighbor") or {}).get("remote_addr") == ip:
            return p
    return {}


def openbgpd(lab, binary):
    r, hosts = single_hop_lab(lab)
    bgpd = OpenBgpd(lab, openbgpd_conf(snippet("openbgpd-passive")), r)
    agents = start_agents(lab, binary, hosts, bfd=False)
    for ip in HOSTS:
        wait_for(lambda: bgpd.established(ip), WAIT, what=f"OpenBGPD's session to {ip}")
    wait_for(lambda: len(openbgpd_paths(bgpd)) == 2, WAIT, what="both paths at OpenBGPD")
    paths = openbgpd_paths(bgpd)
    check(sum(bool(p.get("best")) for p in paths) == 1 and
          sum(bool(p.get("ecmp")) for p in paths) == 1,
          "passive: a path from each host, one best and the other marked ecmp")
    drained(lab, agents, None, lambda ip: openbgpd_local_pref(bgpd, ip))
    # Graceful restart helper: host 2's agent crashes; its route stays, stale.
    agents[1].kill()
    wait_for(lambda: not bgpd.established(HOSTS[1]), WAIT, what="host 2's session down")
    stale = openbgpd_path(bgpd, HOSTS[1])
    check(stale.get("stale") is True,
          f"OpenBGPD keeps the crashed agent's route as stale (graceful restart helper): {stale}")
    bgpd.stop()
    agents[0].stop()

    bgpd = OpenBgpd(lab, openbgpd_conf(snippet("openbgpd-active")), r, name="active")
    Agent(lab, binary, conf(peer(ROUTER, HOSTS[0], bfd=False, active_router=True)),
          ns=hosts[0], name="agent1b")
    wait_for(lambda: bgpd.established(HOSTS[0]), WAIT, what="OpenBGPD's active session")
    check(router_connected(lab, hosts[0]), "OpenBGPD connected to the agent (active)")
    wait_for(lambda: openbgpd_paths(bgpd), WAIT, what="the VIP at OpenBGPD")
    check(True, "the VIP arrived at OpenBGPD")


SCENARIOS = {f.__name__: f for f in (bird_single_hop, bird_multihop, frr_single_hop,
                                     frr_multihop, openbgpd)}


if __name__ == "__main__":
    run_scenarios(SCENARIOS, lab_kw={"bird_single_hop": {"routers": 0}, "frr_single_hop":
                                     {"routers": 0}, "openbgpd": {"routers": 0},
                                     "bird_multihop": {"hop": True}, "frr_multihop": {"hop": True}})
