"""Sessions against real routers in a lab: two routers at once, both families on one session
(an IPv4 and an IPv6 VIP with the right next hops at BIRD and FRR), RFC 8950 towards FRR, an
IPv6-only host, accept_incoming with a router that connects actively, collisions with FRR
settled both ways, OpenBGPD as the router, one session per family with `families`. Usage: test_peers.py AGENT_BINARY SCENARIO"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (Agent, agent_config, app, bird_conf, check, frr_conf,  # noqa: E402
                    openbgpd_conf, run_scenarios, wait_for)

V4_VIP, V6_VIP = "10.77.0.1/32", "2001:db8:77::1/128"
SESSION = 40  # the agent's first attempt comes at once with first_connect_delay 0s
FAST = {"first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s"}


def peer(site, **settings):
    return {"peer_ip": site.router_v4, "peer_as": 65000, "local_ip": site.host_v4,
            **FAST, **settings}


def both_families_bird(site):
    """BIRD taking IPv4 and IPv6 unicast from the agent on the IPv4 session."""
    return bird_conf(site=site).replace(
        "  ipv4 { import all; export none; };\n",
        "  ipv4 { import all; export none; };\n  ipv6 { import all; export none; };\n")


def frr_also(conf, afi, neighbor):
    """FRR's configuration with a second address family activated on the neighbour."""
    return conf.replace(
        " exit-address-family\n",
        f" exit-address-family\n address-family {afi} unicast\n"
        f"  neighbor {neighbor} activate\n  neighbor {neighbor} route-map NONE out\n"
        " exit-address-family\n", 1)


def bird_next_hop(bird, prefix):
    r = bird.route(prefix)
    return r and r.get("next_hop", "").split()[0]


def frr_next_hop(frr, prefix):
    r = frr.route(prefix)
    return r and (r.get("nexthops") or [{}])[0].get("ip")


def two_routers(lab, binary):
    """BIRD on one link, FRR on another: every VIP at both; FRR killed, the routes stay at
    BIRD; FRR back, they come back at FRR."""
    s1, s2 = lab.sites
    bird = lab.start_bird(bird_conf(site=s1))
    frr = lab.start_frr(frr_conf(site=s2), site=s2)
    Agent(lab, binary, agent_config(apps=[app("web", V4_VIP), app("api", "10.77.0.2/32")],
                                    peers=[peer(s1), peer(s2)]))
    for prefix in (V4_VIP, "10.77.0.2/32"):
        wait_for(lambda: bird.route(prefix), SESSION, what=f"{prefix} at BIRD")
        wait_for(lambda: frr.route(prefix), SESSION, what=f"{prefix} at FRR")
    check(bird_next_hop(bird, V4_VIP) == s1.host_v4, "BIRD's next hop is the host on its link")
    check(frr_next_hop(frr, V4_VIP) == s2.host_v4, "FRR's next hop is the host on its link")
    frr.stop(signal.SIGKILL)
    time.sleep(3)
    check(bird.established() and bird.route(V4_VIP) and bird.route("10.77.0.2/32"),
          "BIRD keeps every route while FRR is down")
    frr.start()
    wait_for(lambda: frr.route(V4_VIP) and frr.route("10.77.0.2/32"), 30,
             what="the routes back at FRR")
    check(bird.route(V4_VIP), "BIRD still holds them")


def dual_stack_bird(lab, binary):
    """One IPv4 session carrying an IPv4 and an IPv6 VIP: BIRD holds both, each with the
    host's address of its family on the link as next hop."""
    s = lab.site
    bird = lab.start_bird(both_families_bird(s))
    Agent(lab, binary, agent_config(apps=[app("v4", V4_VIP), app("v6", V6_VIP)],
                                    peers=[peer(s)]))
    wait_for(lambda: bird.route(V4_VIP) and bird.route(V6_VIP), SESSION,
             what="both VIPs at BIRD")
    check(bird_next_hop(bird, V4_VIP) == s.host_v4, f"IPv4 next hop {s.host_v4}")
    check(bird_next_hop(bird, V6_VIP) == s.host_v6, f"IPv6 next hop {s.host_v6}")


def dual_stack_frr(lab, binary):
    """The same towards FRR, both families activated on the IPv4 neighbour."""
    s = lab.site
    frr = lab.start_frr(frr_also(frr_conf(site=s), "ipv6", s.host_v4))
    Agent(lab, binary, agent_config(apps=[app("v4", V4_VIP), app("v6", V6_VIP)],
                                    peers=[peer(s)]))
    wait_for(lambda: frr.route(V4_VIP) and frr.route(V6_VIP), SESSION, what="both VIPs at FRR")
    check(frr_next_hop(frr, V4_VIP) == s.host_v4, f"IPv4 next hop {frr_next_hop(frr, V4_VIP)}")
    check(frr_next_hop(frr, V6_VIP) == s.host_v6, f"IPv6 next hop {frr_next_hop(frr, V6_VIP)}")


def rfc8950_frr(lab, binary):
    """An IPv6 session towards FRR with extended next hop: the IPv4 VIP arrives with the
    host's IPv6 address as next hop."""
    s = lab.site
    conf = frr_conf(afi="ipv6", site=s,
                    extra=f" neighbor {s.host_v6} capability extended-nexthop\n")
    frr = lab.start_frr(frr_also(conf, "ipv4", s.host_v6))
    Agent(lab, binary, agent_config(apps=[app("v4", V4_VIP), app("v6", V6_VIP)],
                                    peers=[{**peer(s), "peer_ip": s.router_v6,
                                            "local_ip": s.host_v6}]))
    wait_for(lambda: frr.route(V4_VIP) and frr.route(V6_VIP), SESSION, what="both VIPs at FRR")
    check(frr_next_hop(frr, V4_VIP) == s.host_v6,
          f"the IPv4 VIP's next hop is the host's IPv6 address: {frr_next_hop(frr, V4_VIP)}")
    check(frr_next_hop(frr, V6_VIP) == s.host_v6, f"IPv6 next hop {frr_next_hop(frr, V6_VIP)}")


def ipv6_only(lab, binary):
    """A host without IPv4 and without configured addresses: discovery takes the IPv6
    default route, the IPv6 VIP reaches BIRD, an IPv4 VIP is refused where it enters."""
    s = lab.site
    lab.host(["ip", "-4", "addr", "flush", "dev", s.host_if])
    bird = lab.start_bird(bird_conf(ipv6=True, site=s))
    agent = Agent(lab, binary, agent_config(
        apps=[app("v6", V6_VIP), app("v4", V4_VIP)], peer_ip="", local_ip="",
        extra_bgp="first_connect_delay: 0s"))
    wait_for(lambda: bird.route(V6_VIP), SESSION, what="the IPv6 VIP at BIRD")
    check(bird_next_hop(bird, V6_VIP) == s.host_v6, f"next hop {bird_next_hop(bird, V6_VIP)}")
    wait_for(lambda: agent.logged("Failed to add configured app"), 10,
             what="the IPv4 VIP refused")
    check(not bird.route(V4_VIP), "no IPv4 route")


def one_family_per_session(lab, binary):
    """A dual-stack host with one session per family towards BIRD, each session able to take
    both families: with `families` each VIP arrives once, over the session of its family.
    Without it both sessions would carry both VIPs (two paths each)."""
    s = lab.site
    both = "  ipv4 { import all; export none; };\n  ipv6 { import all; export none; };\n"
    v4 = bird_conf(site=s, name="agent4").replace("  ipv4 { import all; export none; };\n", both)
    v6 = bird_conf(ipv6=True, site=s, name="agent6").replace(
        "  ipv6 { import all; export none; };\n", both)
    bird = lab.start_bird(v4 + v6[v6.index("protocol bgp"):])
    Agent(lab, binary, agent_config(apps=[app("v4", V4_VIP), app("v6", V6_VIP)], peers=[
        {**peer(s), "next_hop_ipv6": s.host_v6, "families": ["ipv4"]},
        {**peer(s), "peer_ip": s.router_v6, "local_ip": s.host_v6, "next_hop_ipv4": s.host_v4,
         "families": ["ipv6"]}]))
    wait_for(lambda: bird.prefixes("agent4") and bird.prefixes("agent6"), SESSION,
             what="a VIP over each session")
    time.sleep(2)  # anything else the sessions would carry has arrived by now
    check(bird.prefixes("agent4") == {V4_VIP}, f"the IPv4 session: {bird.prefixes('agent4')}")
    check(bird.prefixes("agent6") == {V6_VIP}, f"the IPv6 session: {bird.prefixes('agent6')}")


def active_bird(s, extra=""):
    return bird_conf(site=s, extra="  connect delay time 1;\n  connect retry time 2;\n" +
                     extra).replace("  passive on;\n", "")


def accept_incoming(lab, binary):
    """BIRD connects actively; the agent, which waits a minute before its own first attempt,
    takes BIRD's connection. A stranger's connection is closed at once."""
    s = lab.site
    bird = lab.start_bird(active_bird(s))
    agent = Agent(lab, binary, agent_config(apps=[app("web", V4_VIP)], peers=[
        peer(s, first_connect_delay="60s", accept_incoming=True)]))
    wait_for(lambda: bird.route(V4_VIP), SESSION, what="the route over BIRD's connection")
    check(agent.logged("Accepted the peer's connection"), "the agent took BIRD's connection")
    # Two more connections from the router: from its own address while the session is up
    # (refused with Cease 6/7), and from an address that is no peer (closed with nothing).
    lab.router(["ip", "addr", "add", "192.0.2.50/24", "dev", s.router_if])
    probe = ("import socket, sys\n"
             "c = socket.create_connection(('192.0.2.10', 179), 5, (sys.argv[1], 0))\n"
             "c.settimeout(5)\n"
             "print(c.recv(100).hex())\n")
    again = lab.router(["python3", "-c", probe, s.router_v4], check=False).stdout.strip()
    check(again == "ff" * 16 + "0015030607", f"the peer again while established: 6/7 ({again})")
    stranger = lab.router(["python3", "-c", probe, "192.0.2.50"], check=False).stdout.strip()
    check(stranger == "", f"a stranger's connection is closed with nothing sent ({stranger})")
    check(agent.logged("Refused a connection"), "the refusal is logged")


def collide(lab, binary, router_id):
    """Both ends connect: the router's data on the agent's own connection is held back (nftables
    in the host namespace drops the router's segments from port 179 that carry data), so FRR's
    own connection arrives while the agent's waits in OpenSent. The connection of the side
    with the higher identifier stays; the other ends with 6/7."""
    s = lab.site
    lab.host(["nft", "-f", "-"], input=(
        "table inet hold {\n chain in {\n  type filter hook input priority 0;\n"
        f"  ip saddr {s.router_v4} tcp sport 179 tcp flags & psh == psh drop\n }}\n}}\n"))
    conf = frr_conf(site=s, extra=f" neighbor {s.host_v4} timers connect 1\n")
    conf = conf.replace(f" neighbor {s.host_v4} passive\n", "").replace(
        f"bgp router-id {s.router_v4}", f"bgp router-id {router_id}")
    frr = lab.start_frr(conf)
    agent = Agent(lab, binary, agent_config(apps=[app("web", V4_VIP)], peers=[
        peer(s, accept_incoming=True, connect_retry="60s")]))
    wait_for(lambda: agent.logged("Connection collision"), 20, what="a collision")
    lab.host(["nft", "delete", "table", "inet", "hold"])
    wait_for(lambda: frr.route(V4_VIP), SESSION, what="the route")
    n = frr.neighbor()
    check(n.get("bgpState") == "Established", "one session is established")
    return n


def collision_agent_higher(lab, binary):
    """FRR's identifier 192.0.2.1 is below the agent's 192.0.2.10: the agent's connection
    (to FRR's port 179) carries the session, FRR's own ended with 6/7 (from either side)."""
    n = collide(lab, binary, lab.site.router_v4)
    check(n.get("portLocal") == 179, f"the session runs on the agent's connection: {n.get('portLocal')}")


def collision_router_higher(lab, binary):
    """FRR's identifier 192.0.2.200 is above the agent's: FRR's connection (to the agent's
    port 179) carries the session."""
    n = collide(lab, binary, "192.0.2.200")
    check(n.get("portForeign") == 179, f"the session runs on FRR's connection: {n.get('portForeign')}")


def openbgpd(lab, binary):
    """OpenBGPD 7.7 as the router: the VIP arrives with the host as next hop."""
    s = lab.site
    bgpd = lab.start_openbgpd(openbgpd_conf(site=s))
    Agent(lab, binary, agent_config(apps=[app("web", V4_VIP)], peers=[peer(s)]))
    r = wait_for(lambda: bgpd.route(V4_VIP), SESSION, what="the route at OpenBGPD")
    check(r.get("exit_nexthop") == s.host_v4 or r.get("true_nexthop") == s.host_v4,
          f"next hop the host: {r.get('exit_nexthop')}")


if __name__ == "__main__":
    run_scenarios({f.__name__: f for f in (two_routers, dual_stack_bird, dual_stack_frr,
                                           rfc8950_frr, ipv6_only, accept_incoming,
                                           collision_agent_higher, collision_router_higher,
                                           openbgpd, one_family_per_session)},
                  lab_kw={"two_routers": {"routers": 2}})
