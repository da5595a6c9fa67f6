"""The whole vipagent binary against real routers (BIRD 2, FRR, ExaBGP) in a lab of network
namespaces. What is checked is what the router holds and what the host namespace holds, not
what the agent says it did. Usage: test_agent.py VIPAGENT_BINARY SCENARIO"""

import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
from netlab import (HOST_V4, HOST_V6, ROUTER_V4, ROUTER_V6, Agent, Service,  # noqa: E402
                    agent_config, app, bird_conf, check, dnat_rules, exabgp_neighbor,
                    fake_consul, frr_conf, lo_lines, nat_rules, on_lo, openbgpd_conf,
                    run_scenarios, wait_for)

SESSION_WAIT = 40  # first connect 5-9 s after the first announcement, plus start-up


def agent_conf(communities=("65001:100",), **kw):
    """The agent's configuration in these scenarios: one agent-wide community."""
    return agent_config(communities=communities, **kw)


def http_register(lab, binary):
    """The road of a registration over HTTP, and back out through /unregister."""
    # ttl security: BIRD takes the session only when the agent's packets arrive with TTL 255.
    bird = lab.start_bird(bird_conf(kernel=True, extra="  ttl security on;\n"))
    agent = Agent(lab, binary, agent_conf())
    agent.wait_api()
    check(agent.api("/info") == (200, "null\n"), "/info is null before any announcement")
    status, body = agent.api("/register?vip=10.77.0.1/32")
    check((status, body) == (400, "Invalid request: Invalid app name\n"),
          f"/register without a name: 400 Invalid app name ({status} {body!r})")
    status, body = agent.api("/register?name=web&vip=10.77.0.1")
    check(status == 400 and "Invalid VIP specified, need ip/mask" in body, "VIP without length: 400")
    status, body = agent.api("/register?name=sh&vip=10.77.3.0/24&monitor=exec:true")
    check(status == 400 and "enable_remote_exec_monitors" in body,
          f"exec monitor over HTTP refused naming the setting ({body!r})")

    service = Service(lab, 8080, http_text="hello through the VIP\n").start()
    status, body = agent.api("/register?name=web&vip=10.77.0.1/32&monitor=port:tcp:8080"
                             "&nat=tcp:80:8080&vip_communities=65001:200,65001:201")
    check((status, body) == (200, ""), "/register answers 200 with an empty body")
    agent.wait_log("Registered a new app: Name: web, Vip: 10.77.0.1/32", 10)
    r = wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="10.77.0.1/32 at BIRD")
    check(r.get("community") == "(65001,100) (65001,200) (65001,201)",
          f"communities: agent-wide then the app's, in order ({r.get('community')})")
    check(r.get("as_path") == "65001" and r.get("next_hop") == HOST_V4 and
          r.get("origin") == "IGP", f"AS_PATH 65001, NEXT_HOP {HOST_V4}, ORIGIN IGP ({r})")
    check(on_lo(lab, "10.77.0.1/32", "lo:web"), "VIP on lo with the label lo:web")
    rules = dnat_rules(lab, "10.77.0.1")
    check(len(rules) == 1 and "--dport 80" in rules[0] and
          f"--to-destination {HOST_V4}:8080" in rules[0], f"one DNAT rule VIP:80 -> :8080 {rules}")
    # The router reaches the service through the VIP: route, loopback and DNAT together.
    out = wait_for(lambda: lab.router(["curl", "-sS", "--max-time", "3", "http://10.77.0.1/"],
                                      check=False).stdout, 10, what="HTTP through the VIP")
    check(out == "hello through the VIP\n", "the router's namespace reaches the service via the VIP")

    doc = wait_for(lambda: agent.established() and agent.info(), 10, what="/info Established")
    check(doc["conf"]["neighbor_address"] == ROUTER_V4 and doc["conf"]["local_as"] == 65001 and
          doc["conf"]["peer_as"] == 65000, "/info conf: neighbour, local and peer AS")
    check(doc["state"].get("router_id") == ROUTER_V4, "/info state: the router's BGP identifier")
    check(doc["transport"].get("local_address") == HOST_V4, "/info transport: local address")
    check(doc["ebgp_multihop"] == {"enabled": True, "multihop_ttl": 255}, "/info eBGP multi-hop 255")
    check(doc["afi_safis"][0]["config"]["family"] == {"afi": 1, "safi": 1}, "/info IPv4 unicast")

    # The same definition, NAT entries and communities included (without them it would be a
    # new definition that replaces the app).
    status, body = agent.api("/register?name=web&vip=10.77.0.1/32&monitor=port:tcp:8080"
                             "&nat=tcp:80:8080&vip_communities=65001:200,65001:201")
    check(status == 200, "registering the same app again: 200")
    agent.wait_log("App web already exists", 5)
    status, body = agent.api("/register?name=other&vip=10.77.0.1/32", method="POST")
    check(status == 409 and "already being announced by app: web" in body,
          f"another app on the same VIP: 409 ({status} {body!r})")
    check(bird.route("10.77.0.1/32") is not None, "the clash leaves the route in place")

    check(agent.api("/unregister") == (400, "Invalid request, need app name specified\n"),
          "/unregister without a name: 400")
    check(agent.api("/unregister?name=web") == (200, ""), "/unregister answers 200")
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 10, what="withdrawal at BIRD")
    check(True, "route withdrawn at the router")
    check(not on_lo(lab, "10.77.0.1/32"), "loopback address removed")
    check(dnat_rules(lab, "10.77.0.1") == [], "NAT rule removed")
    check(bird.session()["info"] == "Established", "the session stays up without apps")
    service.stop()
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def config_monitors(lab, binary):
    """Configured apps with several monitors (port, exec, UDP port) against FRR: every monitor
    must pass; any failing one withdraws; recovery announces again without stacking NAT rules."""
    frr = lab.start_frr(frr_conf())
    flag = lab.path("healthy")
    open(flag, "w").close()
    web = Service(lab, 8080).start()
    dns = Service(lab, 5353, proto="udp").start()
    agent = Agent(lab, binary, agent_conf(apps=[
        app("web", "10.77.1.0/24", monitors=["port:tcp:8080", f"exec:test -f {flag}"],
                 nats=["tcp:80:8080", "tcp:443"], communities=["65001:201"]),
        app("dns", "10.77.2.53/32", monitors=["port:udp:5353"], nats=["udp:53:5353"]),
        app("down", "10.77.3.0/24", monitors=["port:tcp:8099"]),
    ]))
    r = wait_for(lambda: frr.route("10.77.1.0/24"), SESSION_WAIT, what="10.77.1.0/24 at FRR")
    communities = (r.get("community") or {}).get("string")
    check(communities == "65001:100 65001:201", f"FRR holds web with its communities ({communities})")
    check(r.get("aspath", {}).get("string") == "65001", f"AS path 65001 ({r.get('aspath')})")
    check(any(h.get("ip") == HOST_V4 for h in r.get("nexthops", [])), "next hop is the host")
    wait_for(lambda: frr.route("10.77.2.53/32"), 10, what="dns at FRR")
    check(True, "dns (UDP port monitor) announced")
    check(frr.route("10.77.3.0/24") is None and on_lo(lab, "10.77.3.0/24") is False,
          "an app whose monitor never passes is neither announced nor on lo")
    check(len(dnat_rules(lab, "10.77.1.0")) == 2 and len(dnat_rules(lab, "10.77.2.53")) == 1,
          f"NAT rules of both apps {nat_rules(lab)}")

    os.unlink(flag)  # the exec monitor fails
    wait_for(lambda: frr.route("10.77.1.0/24") is None, 10, what="web withdrawn at FRR")
    check(True, "exec monitor failing: web withdrawn")
    agent.wait_log("exec Monitor for app: web Failed", 5)
    check(on_lo(lab, "10.77.1.0/24", "lo:web") and len(dnat_rules(lab, "10.77.1.0")) == 2,
          "the withdrawal keeps the loopback address and the NAT rules")
    check(frr.route("10.77.2.53/32") is not None, "dns unaffected")
    open(flag, "w").close()
    wait_for(lambda: frr.route("10.77.1.0/24"), 10, what="web back at FRR")
    check(True, "exec monitor passing again: web announced again")
    check(len(dnat_rules(lab, "10.77.1.0")) == 2, f"NAT rules not stacked {nat_rules(lab)}")

    web.stop()  # now the port monitor fails, the exec one still passes
    wait_for(lambda: frr.route("10.77.1.0/24") is None, 10, what="web withdrawn (port)")
    agent.wait_log("port Monitor for app: web Failed", 5)
    check(True, "port monitor failing: web withdrawn, the log names the port monitor")
    dns.stop()
    wait_for(lambda: frr.route("10.77.2.53/32") is None, 10, what="dns withdrawn")
    check(True, "UDP port released: dns withdrawn")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def ipv6_peer(lab, binary):
    """An IPv6 VIP over a session to an IPv6 peer address; the local address is discovered
    (the peer is on the host's own network, so it is its own next hop)."""
    bird = lab.start_bird(bird_conf(ipv6=True))
    agent = Agent(lab, binary, agent_conf(peer_ip=ROUTER_V6, local_ip="", apps=[
        app("v6web", "2001:db8:77::5/64", communities=["65001:600"]),
        app("v4web", "10.77.5.0/24"),
    ]))
    r = wait_for(lambda: bird.route("2001:db8:77::/64"), SESSION_WAIT,
                 what="2001:db8:77::/64 at BIRD")
    check(HOST_V6 in r.get("next_hop", "") and r.get("as_path") == "65001" and
          r.get("community") == "(65001,100) (65001,600)",
          f"IPv6 route: next hop {HOST_V6}, AS_PATH 65001, communities ({r})")
    proto = bird.protocol("agent")
    check(re.search(r"Neighbor ID:\s+0\.0\.0\.16\n", proto) is not None,
          "BGP identifier of the IPv6 local address: its low 32 bits, 0.0.0.16")
    check(on_lo(lab, "2001:db8:77::/64"), "the VIP's network bound to lo")
    # The host has an IPv4 address on the link too, so the session offers IPv4 unicast as
    # well; BIRD's session has no IPv4 channel and takes none, which the agent says. (A host
    # without IPv4 refuses the app where it enters: tests/lab/peers ipv6_only.)
    agent.wait_log("Peer does not take routes of a family", 5)
    check("Family=ipv4-unicast" in agent.log(), "the family BIRD does not take is named")
    check(bird.route("10.77.5.0/24") is None, "no IPv4 VIP reaches a router that takes none")
    doc = agent.info()
    check(doc["conf"]["neighbor_address"] == ROUTER_V6 and
          doc["transport"].get("local_address") == HOST_V6, "/info: IPv6 neighbour and local address")
    check(doc["afi_safis"][0]["config"]["family"] == {"afi": 2, "safi": 1}, "/info: IPv6 unicast")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    wait_for(lambda: bird.route("2001:db8:77::/64") is None, 10, what="IPv6 route gone")
    check(not on_lo(lab, "2001:db8:77::/64") and not on_lo(lab, "10.77.5.0/24"),
          "SIGTERM: no loopback address left")


def ibgp(lab, binary):
    """Internal BGP against FRR: equal AS numbers, empty AS_PATH, LOCAL_PREF 100; a drained
    route carries GRACEFUL_SHUTDOWN and LOCAL_PREF 0."""
    frr = lab.start_frr(frr_conf(local_as=65000, agent_as=65000))
    agent = Agent(lab, binary, agent_conf(local_as=65000, peer_as=65000,
                                          communities=["65000:100"],
                                          extra_agent="  drain_period: 30s\n",
                                          apps=[app("web", "10.77.6.0/24")]))
    r = wait_for(lambda: frr.route("10.77.6.0/24"), SESSION_WAIT, what="10.77.6.0/24 at FRR")
    check(r.get("peer", {}).get("type") == "internal", f"FRR sees an internal peer ({r.get('peer')})")
    check(r.get("aspath", {}).get("length") == 0, f"empty AS_PATH ({r.get('aspath')})")
    check(r.get("locPrf") == 100, f"LOCAL_PREF 100 ({r.get('locPrf')})")
    check((r.get("community") or {}).get("string") == "65000:100", "communities")
    check(any(h.get("ip") == HOST_V4 for h in r.get("nexthops", [])), "next hop is the host")
    doc = agent.info()
    check("peer_type" not in doc["conf"] and doc["ebgp_multihop"] == {},
          "/info: no peer_type and no multi-hop for iBGP")
    check(agent.api("/drain?name=web")[0] == 200, "/drain answers 200")
    r = wait_for(lambda: (lambda x: x if x and x.get("locPrf") == 0 else None)(
        frr.route("10.77.6.0/24")), 10, what="LOCAL_PREF 0 at FRR")
    comms = (r.get("community") or {}).get("string", "")
    check("graceful-shutdown" in comms, f"draining: GRACEFUL_SHUTDOWN, LOCAL_PREF 0 ({comms})")
    agent.signal(signal.SIGTERM)
    agent.wait_log("Shutting down all open bgp sessions", 10)
    agent.signal(signal.SIGTERM)  # the second one ends the 30 s drain wait
    check(agent.proc.wait(20) == 0, "SIGTERM twice: exit status 0")
    wait_for(lambda: not frr.established(HOST_V4), 10, what="FRR session down")
    check(frr.route("10.77.6.0/24") is None, "SIGTERM: route gone at FRR")


def as4_frr(lab, binary):
    """Local AS 4200000000 against FRR: the route carries the 4-octet AS in its path."""
    frr = lab.start_frr(frr_conf(agent_as=4200000000))
    agent = Agent(lab, binary, agent_conf(local_as=4200000000,
                                          apps=[app("web", "10.77.7.0/24")]))
    r = wait_for(lambda: frr.route("10.77.7.0/24"), SESSION_WAIT, what="10.77.7.0/24 at FRR")
    check(r.get("aspath", {}).get("string") == "4200000000", f"AS path 4200000000 ({r.get('aspath')})")
    check(agent.info()["conf"]["local_as"] == 4200000000, "/info: local AS 4200000000")
    check(frr.neighbor(HOST_V4).get("remoteAs") == 4200000000, "FRR: remote AS 4200000000")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def _capabilities(open_msg):
    """(code, value) of every capability of an OPEN message, in wire order."""
    body = open_msg[19:]
    params, caps, i = body[10:10 + body[9]], [], 0
    while i + 2 <= len(params):
        ptype, plen = params[i], params[i + 1]
        value, i = params[i + 2:i + 2 + plen], i + 2 + plen
        j = 0
        while ptype == 2 and j + 2 <= len(value):
            caps.append((value[j], value[j + 2:j + 2 + value[j + 1]]))
            j += 2 + value[j + 1]
    return caps


def _update_parts(msg):
    """(attributes as [(flags, type, value)], NLRI bytes) of an UPDATE message."""
    body = msg[19:]
    wlen = int.from_bytes(body[0:2], "big")
    alen = int.from_bytes(body[2 + wlen:4 + wlen], "big")
    attrs_raw, nlri = body[4 + wlen:4 + wlen + alen], body[4 + wlen + alen:]
    attrs, i = [], 0
    while i < len(attrs_raw):
        flags, atype = attrs_raw[i], attrs_raw[i + 1]
        if flags & 0x10:
            alen2, hdr = int.from_bytes(attrs_raw[i + 2:i + 4], "big"), 4
        else:
            alen2, hdr = attrs_raw[i + 2], 3
        attrs.append((flags, atype, attrs_raw[i + hdr:i + hdr + alen2]))
        i += hdr + alen2
    return attrs, nlri


def as4_exabgp(lab, binary):
    """Local AS 4200000000, the bytes seen by ExaBGP: OPEN with AS_TRANS and the 4-octet AS
    capability, an UPDATE with a 4-octet AS_PATH, and the Cease on SIGTERM."""
    import socket
    exa = lab.start_exabgp(exabgp_neighbor(agent_as=4200000000))
    agent = Agent(lab, binary, agent_conf(local_as=4200000000, communities=["65001:100"], apps=[
        app("web", "10.77.0.1/32", communities=["65001:200"])]))
    opens = wait_for(lambda: exa.raw("open"), SESSION_WAIT, what="the agent's OPEN at ExaBGP")
    o = opens[0]
    check(o[19] == 4 and int.from_bytes(o[20:22], "big") == 23456 and
          int.from_bytes(o[22:24], "big") == 90 and o[24:28] == socket.inet_aton(HOST_V4),
          "OPEN: version 4, My AS 23456 (AS_TRANS), hold time 90, identifier 192.0.2.10")
    caps = _capabilities(o)
    # Multiprotocol for IPv4, then IPv6: the host has an IPv6 address towards the peer too.
    check([c for c, _ in caps] == [2, 73, 1, 1, 65, 5], f"capabilities in order {[c for c, _ in caps]}")
    caps = dict(caps)
    check(caps[65] == (4200000000).to_bytes(4, "big"), "4-octet AS capability: 4200000000")
    mp = [v for c, v in _capabilities(o) if c == 1]
    check(mp == [bytes([0, 1, 0, 1]), bytes([0, 2, 0, 1])] and caps[5] == bytes([0, 1, 0, 1, 0, 2]),
          "multiprotocol IPv4 and IPv6 unicast; extended next hop IPv4 over IPv6")
    host = socket.gethostname().encode()[:64]
    check(caps[73] == bytes([len(host)]) + host + b"\x00", "FQDN: the host name, no domain")
    updates = wait_for(lambda: [u for u in exa.raw("update") if _update_parts(u)[1]], 15,
                       what="an UPDATE with NLRI")
    attrs, nlri = _update_parts(updates[0])
    check([t for _, t, _ in attrs] == [1, 2, 3, 8], f"attributes ORIGIN, AS_PATH, NEXT_HOP, "
          f"COMMUNITIES and nothing else ({[t for _, t, _ in attrs]})")
    values = {t: v for _, t, v in attrs}
    check(values[1] == b"\x00", "ORIGIN IGP")
    check(values[2] == bytes([2, 1]) + (4200000000).to_bytes(4, "big"),
          f"AS_PATH: one AS_SEQUENCE of the 4-octet AS ({values[2].hex()})")
    check(values[3] == socket.inet_aton(HOST_V4), "NEXT_HOP 192.0.2.10")
    communities = b"".join((65001 << 16 | low).to_bytes(4, "big") for low in (100, 200))
    check(values[8] == communities, "COMMUNITIES 65001:100 then 65001:200")
    check(nlri == bytes([32, 10, 77, 0, 1]), "NLRI 10.77.0.1/32")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    notes = wait_for(lambda: exa.raw("notification"), 10, what="NOTIFICATION at ExaBGP")
    code = notes[-1][19:21]
    check(code == bytes([6, 2]), f"SIGTERM: Cease / Administrative Shutdown ({code.hex()})")


def discovery(lab, binary):
    """Empty peer_ip and local_ip: the default gateway becomes the peer and the host address on
    its network the local address. The lab's default route is moved to a second network, so
    only a lookup of the routing table finds these addresses."""
    lab.router(["ip", "addr", "add", "198.51.100.1/24", "dev", lab.router_if])
    lab.host(["ip", "addr", "add", "198.51.100.10/24", "dev", lab.host_if])
    lab.host(["ip", "route", "replace", "default", "via", "198.51.100.1"])
    conf = bird_conf().replace(f"local {ROUTER_V4} as", "local 198.51.100.1 as")
    bird = lab.start_bird(conf.replace(f"neighbor {HOST_V4} as", "neighbor 198.51.100.10 as"))
    agent = Agent(lab, binary, agent_conf(peer_ip="", local_ip="", apps=[
        app("web", "10.77.8.0/24", nats=["tcp:80:8080"])]))
    r = wait_for(lambda: bird.route("10.77.8.0/24"), SESSION_WAIT, what="10.77.8.0/24 at BIRD")
    check(r.get("next_hop") == "198.51.100.10", f"NEXT_HOP is the discovered local address ({r})")
    doc = agent.info()
    check(doc["conf"]["neighbor_address"] == "198.51.100.1", "/info: the gateway is the neighbour")
    check(doc["transport"].get("local_address") == "198.51.100.10", "/info: TCP local address")
    rules = dnat_rules(lab, "10.77.8.0")
    check(len(rules) == 1 and "--to-destination 198.51.100.10:8080" in rules[0],
          f"DNAT to the discovered local address {rules}")
    check(re.search(r"Neighbor ID:\s+198\.51\.100\.10\n", bird.protocol("agent")) is not None,
          "the router ID is the discovered local address")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def router_restart(lab, binary):
    """The router restarted mid-session, twice: at once (the agent idles 5 s and reconnects
    5-9 s later), then down past that first attempt, so the 120-239 s retry brings the
    routes back. The agent keeps its apps up on the host all along."""
    conf = bird_conf()
    bird = lab.start_bird(conf)
    agent = Agent(lab, binary, agent_conf(apps=[app("web", "10.77.0.1/32"),
                                                 app("api", "10.77.1.0/24")]))
    for prefix in ("10.77.0.1/32", "10.77.1.0/24"):
        wait_for(lambda: bird.route(prefix), SESSION_WAIT, what=f"{prefix} at BIRD")
    check(True, "both routes at BIRD")

    bird.stop(signal.SIGTERM)
    bird.start()
    started = time.monotonic()
    for prefix in ("10.77.0.1/32", "10.77.1.0/24"):
        wait_for(lambda: bird.route(prefix), 40, what=f"{prefix} back after a quick restart")
    check(True, f"router restarted at once: both routes back after "
          f"{time.monotonic() - started:.0f}s")

    bird.stop(signal.SIGKILL)
    wait_for(lambda: agent.session_state() != 6, 15, what="the agent sees the session end")
    time.sleep(20)  # past the 5 s idle and the 5-9 s attempt, which finds no router
    check(agent.session_state() != 6, "no session while the router is down")
    bird.start()
    started = time.monotonic()
    for prefix in ("10.77.0.1/32", "10.77.1.0/24"):
        wait_for(lambda: bird.route(prefix), 260, interval=1,
                 what=f"{prefix} back on the agent's retry timer")
    check(True, f"router down past the first attempt: routes back {time.monotonic() - started:.0f}s "
          "after it returned")
    check(agent.established(), "/info: the session is Established again")
    check(on_lo(lab, "10.77.0.1/32", "lo:web") and on_lo(lab, "10.77.1.0/24", "lo:api"),
          "the apps stayed up on the host")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def sigterm(lab, binary):
    """SIGTERM with several announced apps (configured and registered over HTTP): the session
    ends with a Cease, the routes go, nothing is left on the host, exit status 0."""
    frr = lab.start_frr(frr_conf())
    agent = Agent(lab, binary, agent_conf(apps=[
        app("web", "10.77.0.1/32", nats=["tcp:80:8080", "tcp:443"]),
        app("api", "10.77.1.0/24", nats=["udp:53:5353"]),
    ]))
    agent.wait_api()
    check(agent.api("/register?name=extra&vip=10.77.2.0/24&nat=tcp:8443:443")[0] == 200,
          "a third app registered over HTTP")
    prefixes = ("10.77.0.1/32", "10.77.1.0/24", "10.77.2.0/24")
    for prefix in prefixes:
        wait_for(lambda: frr.route(prefix), SESSION_WAIT, what=f"{prefix} at FRR")
    check(True, "three apps announced at FRR")
    check(len(nat_rules(lab)) == 4 and sum(1 for l in lo_lines(lab) if "10.77." in l) == 3,
          "four NAT rules and three loopback addresses in place")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    check(agent.log().count("Shutting down all open bgp sessions") == 1, "the shutdown line, once")
    n = wait_for(lambda: (lambda x: x if x.get("bgpState") != "Established" else None)(
        frr.neighbor(HOST_V4)), 10, what="FRR session down")
    reason = f"{n.get('lastNotificationReason', '')} {n.get('lastResetDueTo', '')}"
    check("Administrative Shutdown" in reason, f"FRR got a Cease / Administrative Shutdown ({reason})")
    check(all(frr.route(p) is None for p in prefixes), "no route left at FRR")
    check(not [l for l in lo_lines(lab) if "10.77." in l], "no loopback address left")
    check(nat_rules(lab) == [], f"no NAT rule left {nat_rules(lab)}")


def kill9(lab, binary):
    """kill -9 leaves the host state behind; the next start removes what the journal holds
    (also of apps no longer configured) and nothing the agent did not add, and its SIGTERM
    logs no error for an app that never came up."""
    bird = lab.start_bird(bird_conf())
    state = f"  state_dir: {lab.path('state')}\n"
    lab.host(["ip", "address", "add", "10.77.9.9/32", "dev", "lo"])  # not the agent's
    agent = Agent(lab, binary, agent_conf(extra_agent=state, apps=[
        app("web", "10.77.0.1/32", nats=["tcp:80:8080", "tcp:443"])]))
    agent.wait_api()
    check(agent.api("/register?name=extra&vip=10.77.2.0/24&nat=udp:53:5353")[0] == 200,
          "a second app registered over HTTP")
    for prefix in ("10.77.0.1/32", "10.77.2.0/24"):
        wait_for(lambda: bird.route(prefix), SESSION_WAIT, what=f"{prefix} at BIRD")
    agent.signal(signal.SIGKILL)
    agent.proc.wait(10)
    check(len(nat_rules(lab)) == 3 and on_lo(lab, "10.77.0.1/32") and on_lo(lab, "10.77.2.0/24"),
          "kill -9 left three NAT rules and two loopback addresses")
    again = Agent(lab, binary, agent_conf(extra_agent=state, apps=[
        app("down", "10.77.5.0/24", monitors=["port:tcp:9"], nats=["tcp:80"])]),
        name="again")
    again.wait_api()
    check(not on_lo(lab, "10.77.0.1/32") and not on_lo(lab, "10.77.2.0/24"),
          "the restart removed both loopback addresses")
    check(nat_rules(lab) == [], f"the restart removed every NAT rule {nat_rules(lab)}")
    check(on_lo(lab, "10.77.9.9/32"), "the address the agent did not add is still there")
    removed = [l for l in again.log().splitlines() if "left by an earlier run" in l]
    check(len(removed) == 5 and all(l.startswith("I") for l in removed),
          f"each removal logged at INFO ({len(removed)})")
    check(again.terminate() == 0, "SIGTERM: exit status 0")
    errors = [l for l in again.log().splitlines() if l.startswith("E")]
    check(errors == [], f"no ERROR line for an app that never came up {errors}")
    check(on_lo(lab, "10.77.9.9/32"), "still there after the shutdown")
    left = os.listdir(lab.path("state"))
    check(left == [], f"an orderly end holding nothing leaves no journal {left}")


def exec_checks(lab, binary):
    """Exec monitors as agent.exec_user nobody: the command sees only descriptors 0, 1 and 2
    while the agent holds its API listener and BGP session, runs as uid 65534, and whatever
    it leaves behind in a session of its own is gone after each check and after SIGTERM."""
    bird = lab.start_bird(bird_conf())
    out = lab.path("checks")
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o777)
    fds = f"ls -1 /proc/$$/fd > {out}/fds; id -u > {out}/uid; true"
    leak = f"setsid sleep 300 & echo $! >> {out}/leaked"
    agent = Agent(lab, binary, agent_conf(extra_agent="  exec_user: nobody\n", apps=[
        app("fds", "10.77.0.1/32", monitors=[f"exec:{fds}"]),
        app("leak", "10.77.1.0/24", monitors=[f"exec:{leak}"])]))
    agent.wait_api()
    wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="10.77.0.1/32 at BIRD")
    check(agent.established(), "the BGP session and the API are up")
    time.sleep(2.5)  # checks after the session came up
    with open(f"{out}/fds") as f:
        seen = f.read().split()
    check(seen == ["0", "1", "2"], f"the check saw descriptors 0 1 2 only ({seen})")
    with open(f"{out}/uid") as f:
        check(f.read().strip() == "65534", "the check ran as nobody")
    open_fds = {}
    for fd in os.listdir(f"/proc/{agent.proc.pid}/fdinfo"):
        try:
            with open(f"/proc/{agent.proc.pid}/fdinfo/{fd}") as f:
                flags = int(re.search(r"flags:\s*([0-7]+)", f.read()).group(1), 8)
            open_fds[int(fd)] = (flags & 0o2000000 != 0, os.readlink(f"/proc/{agent.proc.pid}/fd/{fd}"))
        except (FileNotFoundError, AttributeError):
            pass
    inherited = {fd: what for fd, (cloexec, what) in open_fds.items() if fd > 2 and not cloexec}
    check(inherited == {}, f"every descriptor of the agent beyond 0-2 is close-on-exec {inherited}")

    def leaked_alive():
        with open(f"{out}/leaked") as f:
            pids = [int(p) for p in f.read().split()]
        return pids, [p for p in pids if os.path.exists(f"/proc/{p}")]
    pids, alive = leaked_alive()
    check(len(pids) >= 3 and len(alive) <= 1,
          f"{len(pids)} checks left a setsid process, at most the latest is alive ({alive})")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    pids, alive = leaked_alive()
    check(alive == [], f"nothing left after the shutdown ({alive})")


def full_disk(lab, binary):
    """A log file that cannot be written (its file system full) ends the agent with status 2,
    but only after the orderly shutdown: the routes, loopback addresses and NAT rules go."""
    bird = lab.start_bird(bird_conf())
    logs = lab.path("logs")
    os.makedirs(logs, exist_ok=True)
    # The agent in a mount namespace of its own, its log directory a 200 kB tmpfs, which the
    # first write of the 256 kB line buffer overflows; its log files on instead of -logtostderr.
    wrapper = lab.write("full_disk.sh", (
        "#!/bin/sh\n"
        "exec unshare -m --propagation private sh -c "
        "'mount -t tmpfs -o size=200k tmpfs \"$0\" && exec \"$@\"' "
        f"{logs} {binary} \"$@\" -logtostderr=false -alsologtostderr -log_dir {logs}\n"), 0o755)
    apps = [app(f"a{i}", f"10.77.{i}.0/24", monitors=["exec:true"], nats=["tcp:80:8080"])
            for i in range(20)]
    agent = Agent(lab, wrapper, agent_conf(monitor_interval="100ms", apps=apps))
    wait_for(lambda: bird.route("10.77.0.0/24"), SESSION_WAIT, what="10.77.0.0/24 at BIRD")
    check(len(dnat_rules(lab, "10.77.0.0")) == 1, "the host state is in place")
    try:
        status = agent.proc.wait(120)
    except subprocess.TimeoutExpired:
        raise AssertionError("the agent still runs with its log file system full")
    log = agent.log()
    check(status == 2, f"exit status 2 ({status})")
    check("log: exiting because of error: write" in log and "no space left on device" in log,
          "the failed write is reported")
    check(log.find("Shutting down all open bgp sessions") > log.find("exiting because of error"),
          "the orderly shutdown ran after the report")
    check(not [l for l in lo_lines(lab) if "10.77." in l], "no loopback address left")
    check(nat_rules(lab) == [], f"no NAT rule left {nat_rules(lab)}")
    wait_for(lambda: bird.route("10.77.0.0/24") is None, 10, what="the route gone at BIRD")


def sighup(lab, binary):
    """SIGHUP reloads the file: apps that appeared are announced, those gone withdrawn with
    their host state, changed ones replaced; an app from the API stays; the session does not
    flap; another changed setting is named as waiting for a restart; a file that does not load
    changes nothing. Then SIGINT twice: one orderly shutdown, exit 0."""
    bird = lab.start_bird(bird_conf())
    apps = [app("web", "10.77.0.1/32"), app("old", "10.77.5.0/24"),
            app("moved", "10.77.6.0/24", communities=["65001:600"])]
    agent = Agent(lab, binary, agent_conf(apps=apps))
    for prefix in ("10.77.0.1/32", "10.77.5.0/24", "10.77.6.0/24"):
        wait_for(lambda: bird.route(prefix), SESSION_WAIT, what=f"{prefix} at BIRD")
    check(agent.api("/register?name=api&vip=10.77.8.0/24")[0] == 200, "an app from the API")
    wait_for(lambda: bird.route("10.77.8.0/24"), 10, what="the API's app at BIRD")
    since = bird.session()["since"]

    good = agent.log()
    with open(agent.conf, "w") as f:
        f.write("agent:\n  monitor_interval: soon\n")
    agent.signal(signal.SIGHUP)
    agent.wait_log("refused, nothing changed: Unable to decode yaml", 10)
    check("agent.monitor_interval: cannot decode" in agent.log()[len(good):],
          "a file that does not load: ERROR naming the refused value")
    check(all(bird.route(p) for p in ("10.77.0.1/32", "10.77.5.0/24", "10.77.6.0/24")),
          "and every route stays")

    with open(agent.conf, "w") as f:
        f.write(agent_conf(peer_ip="192.0.2.99", apps=[
            app("web", "10.77.0.1/32"), app("late", "10.77.9.0/24"),
            app("moved", "10.77.6.0/24", communities=["65001:601"])]))
    agent.signal(signal.SIGHUP)
    agent.wait_log("Reloaded the configured apps: 1 added, 1 removed, 1 replaced, 1 unchanged", 10)
    wait_for(lambda: bird.route("10.77.9.0/24"), 10, what="the new app at BIRD")
    wait_for(lambda: bird.route("10.77.5.0/24") is None, 10, what="the removed app withdrawn")
    wait_for(lambda: "(65001,601)" in (bird.route("10.77.6.0/24") or {}).get("community", ""),
             10, what="the replaced app with its new community")
    check(on_lo(lab, "10.77.9.0/24") and not on_lo(lab, "10.77.5.0/24"),
          "added and removed apps: loopback addresses follow")
    check(bird.route("10.77.8.0/24") is not None, "the API's app is untouched")
    check(agent.logged("bgp.peer_ip changed: takes effect after a restart"),
          "a changed setting: WARNING naming the key")
    check(bird.session()["since"] == since, "the session did not flap")

    agent.signal(signal.SIGINT)
    agent.signal(signal.SIGINT)
    try:
        rc = agent.proc.wait(30)
    except Exception:
        raise AssertionError("agent still running 30 s after SIGINT")
    check(rc == 0, "SIGINT twice: exit status 0")
    check(agent.log().count("Shutting down all open bgp sessions") == 1, "one shutdown")
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 10, what="route gone")
    check(not on_lo(lab, "10.77.0.1/32") and not on_lo(lab, "10.77.9.0/24"),
          "routes and loopback addresses gone")


def consul(lab, binary):
    """The Consul path: a fake Consul agent in the host namespace lists a tagged service; the
    agent announces it while Consul's health passes, withdraws it when it fails, and removes
    it with its host state when Consul stops listing it. A configured app is left alone."""
    bird = lab.start_bird(bird_conf())
    node = "ve2node"
    state = {"node": node, "listed": True, "health": {"web": "passing", "plain": "passing"},
             "services": {
                 "web-1": {"Service": "web", "Tags": [
                     "enable_beacon", "beacon_vip=10.77.9.0/24", "beacon_monitor=consul",
                     "beacon_nat=tcp:80:8080", "beacon_vip_communities=65001:900"]},
                 "plain-1": {"Service": "plain", "Tags": ["beacon_vip=10.77.11.0/24"]}}}

    def publish(**change):
        state.update(change)
        tmp = lab.path("consul.json.tmp")
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, lab.path("consul.json"))

    publish()
    requests = lab.path("consul-requests.log")
    open(requests, "w").close()
    lab.popen_host(["/usr/bin/python3", fake_consul.__file__, HOST_V4, "8500",
                    lab.path("consul.json"), requests], name="fake_consul")
    wait_for(lambda: lab.host(["ss", "-ltnH", "sport = :8500"]).stdout.strip(), 10,
             what="fake Consul listening")
    agent = Agent(lab, binary, agent_conf(
        apps=[app("static", "10.77.10.0/24")],
        extra_agent=f"  consul_addr: http://{HOST_V4}:8500/v1\n  consul_query_interval: 1s\n"),
        env={"CONSUL_NODE": node})
    r = wait_for(lambda: bird.route("10.77.9.0/24"), SESSION_WAIT, what="the Consul app at BIRD")
    check(r.get("community") == "(65001,100) (65001,900)",
          f"the Consul service announced with its tagged communities ({r.get('community')})")
    check("Source: consul" in agent.log(), "registered with the source consul")
    check(on_lo(lab, "10.77.9.0/24", "lo:web") and len(dnat_rules(lab, "10.77.9.0")) == 1,
          "VIP on lo:web and its tagged NAT rule")
    seen = open(requests).read().split()
    check(any(p.startswith(f"/v1/catalog/node/{node}") for p in seen) and
          "/v1/health/checks/web" in seen, "catalog and health requests reached the fake Consul")
    check(bird.route("10.77.11.0/24") is None, "a service without enable_beacon is passed over")

    publish(health={"web": "critical"})
    wait_for(lambda: bird.route("10.77.9.0/24") is None, 15, what="withdrawal on critical")
    check(on_lo(lab, "10.77.9.0/24"), "Consul health critical: withdrawn, still on lo")
    publish(health={"web": "passing"})
    wait_for(lambda: bird.route("10.77.9.0/24"), 15, what="announced again on passing")
    check(True, "Consul health passing again: announced again")

    publish(services={})
    agent.wait_log("Removing app: web as it was not found in consul", 15)
    wait_for(lambda: bird.route("10.77.9.0/24") is None, 10, what="withdrawal after unlisting")
    wait_for(lambda: not on_lo(lab, "10.77.9.0/24"), 10, what="loopback address removed")
    check(dnat_rules(lab, "10.77.9.0") == [], "no longer listed: withdrawn, lo address and NAT gone")
    check(bird.route("10.77.10.0/24") is not None, "the configured app stays announced")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def openbgpd(lab, binary):
    """OpenBGPD 7.7 as the router: the session, two routes with their attributes, a withdrawal
    when the monitor fails, and the Cease on SIGTERM."""
    obgpd = lab.start_openbgpd(openbgpd_conf())
    flag = lab.path("healthy")
    open(flag, "w").close()
    agent = Agent(lab, binary, agent_conf(apps=[
        app("web", "10.77.0.1/32", monitors=[f"exec:test -f {flag}"], communities=["65001:200"]),
        app("api", "10.77.1.0/24")]))
    r = wait_for(lambda: obgpd.route("10.77.0.1/32"), SESSION_WAIT, what="10.77.0.1/32 at OpenBGPD")
    check(obgpd.established(), "OpenBGPD's session with the agent is Established")
    check(r.get("aspath") == "65001" and r.get("exit_nexthop") == HOST_V4 and
          r.get("origin") == "IGP", f"AS path 65001, next hop {HOST_V4}, origin IGP ({r})")
    communities = [c.get("community", c) if isinstance(c, dict) else c
                   for c in r.get("communities", [])]
    check(communities == ["65001:100", "65001:200"], f"communities in order ({communities})")
    wait_for(lambda: obgpd.route("10.77.1.0/24"), 10, what="10.77.1.0/24 at OpenBGPD")
    check(obgpd.prefixes() == {"10.77.0.1/32", "10.77.1.0/24"}, f"both routes ({obgpd.prefixes()})")
    os.unlink(flag)
    wait_for(lambda: obgpd.route("10.77.0.1/32") is None, 10, what="withdrawal at OpenBGPD")
    check(obgpd.route("10.77.1.0/24") is not None, "monitor failing: web withdrawn, api stays")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    wait_for(lambda: not obgpd.established(), 10, what="OpenBGPD's session down")
    last = obgpd.neighbor().get("last_error_received")
    check(last == "Cease, administratively down",
          f"OpenBGPD got a Cease / Administrative Shutdown ({last!r})")
    check(obgpd.prefixes() == set(), "no route left at OpenBGPD")


def routed_hop(lab, binary):
    """A router one routed hop away (lab with hop=True): the agent's eBGP multi-hop session
    reaches BIRD through the forwarding namespace, and the route carries the host's address."""
    site = lab.site
    bird = lab.start_bird(bird_conf(site=site))
    agent = Agent(lab, binary, agent_conf(site=site, apps=[app("web", "10.77.0.1/32")]))
    r = wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="route at BIRD past the hop")
    check(r.get("next_hop") == HOST_V4 and r.get("as_path") == "65001",
          f"NEXT_HOP {HOST_V4} (not on BIRD's network), AS_PATH 65001 ({r})")
    check(site.router_v4 not in (HOST_V4, ROUTER_V4) and "Established" in bird.protocol(),
          f"BIRD at {site.router_v4}, one hop behind {site.gateway_v4}")
    doc = agent.info()
    check(doc["conf"]["neighbor_address"] == site.router_v4 and
          doc["ebgp_multihop"] == {"enabled": True, "multihop_ttl": 255}, "/info: multi-hop peer")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def silent_host(lab, binary):
    """The host goes silent (nftables drops everything on its link, inside the host
    namespace): no FIN and no RST reach the router, which removes the route when its hold
    timer (3 s here) expires."""
    bird = lab.start_bird(bird_conf(extra="  hold time 3;\n"))
    agent = Agent(lab, binary, agent_conf(apps=[app("web", "10.77.0.1/32")]))
    wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="route at BIRD")
    cap = lab.capture()
    time.sleep(1)
    silenced = time.time()
    lab.silence()
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 10, what="route removed by BIRD")
    took = time.time() - silenced
    check(1 <= took <= 8, f"BIRD removed the route {took:.1f}s after the host went silent (hold 3 s)")
    check("Hold timer expired" in bird.protocol(), "BIRD's reason: the hold timer expired")
    cap.stop()
    after = [p for p in cap.packets() if p[1] == HOST_V4 and p[0] > silenced + 0.05]
    before = [p for p in cap.packets() if p[1] == HOST_V4 and p[0] < silenced]
    check(before and not after, f"the host sent before ({len(before)} segments) and nothing "
          f"after going silent ({[(p[0] - silenced, p[5]) for p in after][:5]})")
    check(agent.running(), "the agent keeps running")
    lab.unsilence()
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def two_routers(lab, binary):
    """A host with two router links (lab with routers=2): BIRD on the first, FRR on the
    second, one agent towards each router with its own local address and API port."""
    first, second = lab.sites
    bird = lab.start_bird(bird_conf(site=first))
    frr = lab.start_frr(frr_conf(site=second), site=second)
    a = Agent(lab, binary, agent_conf(site=first, apps=[app("one", "10.77.20.1/32")]), name="a1")
    b = Agent(lab, binary, agent_conf(site=second, listen="127.0.0.1:9181",
                                      apps=[app("two", "10.77.21.1/32")]), name="a2")
    r1 = wait_for(lambda: bird.route("10.77.20.1/32"), SESSION_WAIT, what="first route at BIRD")
    r2 = wait_for(lambda: frr.route("10.77.21.1/32"), SESSION_WAIT, what="second route at FRR")
    check(r1.get("next_hop") == first.host_v4, f"BIRD: next hop {first.host_v4} ({r1})")
    check(any(h.get("ip") == second.host_v4 for h in r2.get("nexthops", [])),
          f"FRR: next hop {second.host_v4} ({r2.get('nexthops')})")
    check(bird.prefixes() == {"10.77.20.1/32"} and frr.prefixes() == {"10.77.21.1/32"},
          "each router holds the route of the agent on its own link")
    check(a.terminate() == 0 and b.terminate() == 0, "SIGTERM: both exit 0")


def _bird_updates(bird):
    """(import updates, import withdraws) BIRD counted on the agent's session."""
    counts = {}
    for line in bird.protocol("agent").splitlines():
        m = re.match(r"\s+Import (updates|withdraws):\s+(\d+)", line)
        if m:
            counts[m.group(1)] = int(m.group(2))
    return counts.get("updates", 0), counts.get("withdraws", 0)


def rise_fall(lab, binary):
    """fall 3: single failed checks never reach the router; three in a row withdraw. rise 2:
    one passing check does not announce again, two do. Counted in BIRD's UPDATE statistics."""
    bird = lab.start_bird(bird_conf())
    flag = lab.path("healthy")
    open(flag, "w").close()
    agent = Agent(lab, binary, agent_conf(monitor_interval="400ms", apps=[
        app("web", "10.77.0.0/24", monitors=[f"exec:test -e {flag}"]) +
        "    rise: 2\n    fall: 3\n"]))
    wait_for(lambda: bird.route("10.77.0.0/24"), SESSION_WAIT, what="10.77.0.0/24 at BIRD")
    before = _bird_updates(bird)
    for _ in range(6):  # each gap spans at most two checks
        os.unlink(flag)
        time.sleep(0.45)
        open(flag, "w").close()
        time.sleep(1.5)
    agent.wait_log("exec Monitor for app: web Failed", 5)
    check(_bird_updates(bird) == before and bird.route("10.77.0.0/24") is not None,
          f"six short failures: no UPDATE at the router ({before} -> {_bird_updates(bird)})")
    doc = json.loads(agent.api("/status?name=web")[1])
    check(doc["state"] == "up" and doc["fall"] == 3 and doc["rise"] == 2 and
          doc["counters"]["checks"]["exec"]["fail"] >= 6, f"/status: up, rise 2, fall 3 ({doc})")

    os.unlink(flag)
    wait_for(lambda: bird.route("10.77.0.0/24") is None, 10, what="withdrawal after 3 failures")
    check(_bird_updates(bird)[1] == before[1] + 1, "a lasting failure: one withdrawal")
    agent.wait_log("App web is cleanup pending: exec monitor", 5)
    check(True, "the state change is logged with the failing monitor")
    check(json.loads(agent.api("/status?name=web")[1])["monitors"][0]["reason"]
          .startswith("exit status 1 after "), "/status names the exit status")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


def drain(lab, binary):
    """Maintenance through /drain and /undrain, then SIGTERM with a drain period and a linger:
    the router sees GRACEFUL_SHUTDOWN (65535:0) for the drain period before the withdrawal,
    and the loopback address stays for the linger after it."""
    bird = lab.start_bird(bird_conf())
    agent = Agent(lab, binary, agent_conf(
        extra_agent="  drain_period: 3s\n  linger: 2s\n",
        apps=[app("web", "10.77.0.1/32"), app("api", "10.77.1.0/24")]))
    for prefix in ("10.77.0.1/32", "10.77.1.0/24"):
        wait_for(lambda: bird.route(prefix), SESSION_WAIT, what=f"{prefix} at BIRD")

    def graceful(prefix):
        r = bird.route(prefix)
        return r is not None and "(65535,0)" in r.get("community", "")

    check(agent.api("/drain?name=nope")[0] == 404, "/drain of an unknown app: 404")
    check(agent.api("/drain?name=web", method="POST") == (200, ""), "/drain answers 200")
    wait_for(lambda: graceful("10.77.0.1/32"), 5, what="GRACEFUL_SHUTDOWN at BIRD")
    seen = time.monotonic()
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 10, what="withdrawal after the drain")
    held = time.monotonic() - seen
    check(held >= 2.5, f"GRACEFUL_SHUTDOWN held for the drain period ({held:.1f} s)")
    doc = json.loads(agent.api("/status?name=web")[1])
    check(doc["state"] == "drained" and doc["drain"]["requested"] and
          doc["loopback"] == "10.77.0.1/32", f"/status: drained, loopback kept ({doc['state']})")
    check(on_lo(lab, "10.77.0.1/32"), "drained: the loopback address stays")
    check(agent.api("/undrain?name=web") == (200, ""), "/undrain answers 200")
    r = wait_for(lambda: bird.route("10.77.0.1/32"), 10, what="announced again")
    check("(65535,0)" not in r.get("community", ""), "undrained: announced without 65535:0")

    start = time.monotonic()
    agent.signal(signal.SIGTERM)
    wait_for(lambda: graceful("10.77.0.1/32") and graceful("10.77.1.0/24"), 5,
             what="every app drained at once")
    gs = time.monotonic()
    wait_for(lambda: bird.route("10.77.1.0/24") is None, 10, what="withdrawal at shutdown")
    gone = time.monotonic()
    check(gone - gs >= 2.5, f"shutdown: 65535:0 for the drain period first ({gone - gs:.1f} s)")
    check(on_lo(lab, "10.77.1.0/24"), "the loopback address lingers after the withdrawal")
    try:
        rc = agent.proc.wait(20)
    except Exception:
        raise AssertionError("agent still running 20 s after SIGTERM")
    total = time.monotonic() - start
    check(rc == 0 and total >= 4.5, f"exit 0 after drain period and linger ({total:.1f} s)")
    check(not on_lo(lab, "10.77.1.0/24") and not on_lo(lab, "10.77.0.1/32"),
          "no loopback address left")


def second_sigterm(lab, binary):
    """A second SIGTERM ends the drain wait at once; the exit is orderly."""
    bird = lab.start_bird(bird_conf())
    agent = Agent(lab, binary, agent_conf(extra_agent="  drain_period: 60s\n  linger: 60s\n",
                                          apps=[app("web", "10.77.0.1/32")]))
    wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="10.77.0.1/32 at BIRD")
    agent.signal(signal.SIGTERM)
    wait_for(lambda: "(65535,0)" in (bird.route("10.77.0.1/32") or {}).get("community", ""), 5,
             what="GRACEFUL_SHUTDOWN at BIRD")
    agent.signal(signal.SIGTERM)
    try:
        rc = agent.proc.wait(15)
    except Exception:
        raise AssertionError("a second SIGTERM did not end the 60 s waits")
    check(rc == 0, "second SIGTERM: exit status 0")
    check(agent.logged("Second signal: ending the drain and linger waits now"), "logged")
    check(not on_lo(lab, "10.77.0.1/32"), "no loopback address left")


def hanging_probe(lab, binary):
    """SIGTERM while an exec check hangs: the probe's process group is killed and the agent
    ends at once instead of waiting for the command."""
    bird = lab.start_bird(bird_conf())
    # A command line of this run's own: another suite on the machine may run the same test,
    # and pgrep sees every namespace's processes.
    hang = f"sleep 137.{os.getpid()}"
    agent = Agent(lab, binary, agent_conf(monitor_interval="8s", apps=[
        app("web", "10.77.0.1/32"),
        app("slow", "10.77.2.0/24", monitors=[f"exec:{hang}"])]))
    wait_for(lambda: bird.route("10.77.0.1/32"), SESSION_WAIT, what="10.77.0.1/32 at BIRD")
    wait_for(lambda: lab.host(["pgrep", "-f", hang], check=False).returncode == 0, 10,
             what="the hanging check")
    start = time.monotonic()
    rc = agent.terminate(timeout=20)
    took = time.monotonic() - start
    check(rc == 0, "SIGTERM: exit status 0")
    check(took < 3, f"shutdown does not wait for the hanging check ({took:.2f} s)")
    check(lab.host(["pgrep", "-f", hang], check=False).returncode != 0,
          "the check's command is gone")
    check(not on_lo(lab, "10.77.0.1/32"), "no loopback address left")


def url_monitors(lab, binary):
    """An HTTP monitor run by the agent itself against a real HTTP server on the host: the VIP
    is announced while the server answers 200 with the expected text, withdrawn when it stops
    (the status names the refused connection), back when it returns; the API may register one
    for this host's addresses but not for another host's."""
    bird = lab.start_bird(bird_conf())
    web = Service(lab, 8080, http_text="ready\n").start()
    agent = Agent(lab, binary, agent_conf(apps=[
        app("web", "10.77.1.0/24", monitors=["http://127.0.0.1:8080/#body=ready&timeout=2s"])]))
    agent.wait_api()
    wait_for(lambda: bird.route("10.77.1.0/24"), SESSION_WAIT, what="10.77.1.0/24 at BIRD")
    check(True, "the HTTP monitor passes: web announced")
    status, body = agent.api(f"/register?name=api&vip=10.77.2.0/24&monitor=http://{HOST_V4}:8080/")
    check(status == 200, f"an HTTP monitor of this host's own address registers ({status} {body!r})")
    wait_for(lambda: bird.route("10.77.2.0/24"), 10, what="10.77.2.0/24 at BIRD")
    status, body = agent.api(f"/register?name=far&vip=10.77.3.0/24&monitor=http://{ROUTER_V4}:80/")
    check(status == 400 and "agent.allow_remote_check_targets" in body,
          f"an HTTP monitor of another host is refused ({status} {body!r})")
    web.stop()
    wait_for(lambda: bird.route("10.77.1.0/24") is None, 10, what="web withdrawn at BIRD")

    def reason():
        code, text = agent.api("/status?name=web")
        return json.loads(text).get("reason", "") if code == 200 else ""
    got = wait_for(lambda: "connection refused" in reason() and reason(), 10,
                   what="the status names the refused connection")
    check(True, f"status reason: {got!r}")
    web.start()
    wait_for(lambda: bird.route("10.77.1.0/24"), 10, what="web back at BIRD")
    check(True, "the server back: web announced again")
    check(agent.terminate() == 0, "SIGTERM: exit status 0")


SCENARIOS = {f.__name__: f for f in (http_register, config_monitors, ipv6_peer, ibgp, as4_frr,
                                      as4_exabgp, discovery, router_restart, sigterm,
                                      sighup, consul, openbgpd, routed_hop, silent_host,
                                      two_routers, kill9, exec_checks, full_disk, rise_fall,
                                      drain, second_sigterm, hanging_probe, url_monitors)}
LABS = {"routed_hop": {"hop": True}, "two_routers": {"routers": 2}}

if __name__ == "__main__":
    run_scenarios(SCENARIOS, lab_kw=LABS)
