#!/usr/bin/env python3
"""VIPs that would pull the host's own traffic, refused at /register against a real kernel and
a real router: a part of the host-router link, the link's network and broadcast addresses, the
router's IPv6 address on an IPv4-only peering, a next hop of a static route, and a network
that appears on the link after the start. Each answers 400 naming what it collides with; BIRD
never holds any of them, while an ordinary VIP registered beside them reaches it.

    vip_collision_test.py AGENT_BINARY SCENARIO

Exit 77 without root."""

import urllib.parse

from netlab import Agent, agent_config, app, bird_conf, check, run_scenarios, wait_for

ATTACKS = [
    ("192.0.2.128/25",
     "VIP 192.0.2.128/25 refused: it overlaps the connected network 192.0.2.0/24 of to-r"),
    ("192.0.2.0/32",
     "VIP 192.0.2.0/32 refused: it overlaps the connected network 192.0.2.0/24 of to-r"),
    ("192.0.2.255/32",
     "VIP 192.0.2.255/32 refused: it overlaps the connected network 192.0.2.0/24 of to-r"),
    ("192.0.2.98/32",
     "VIP 192.0.2.98/32 refused: it overlaps the connected network 192.0.2.0/24 of to-r"),
    ("2001:db8::1/128",
     "VIP 2001:db8::1/128 refused: it overlaps the connected network 2001:db8::/64 of to-r"),
    ("100.64.5.0/24",
     "VIP 100.64.5.0/24 refused: it contains 100.64.5.5, the next hop of the route "
     "203.0.113.0/24"),
    ("2001:db8:64::/48",
     "VIP 2001:db8:64::/48 refused: it contains 2001:db8:64::5, the next hop of the route "
     "2001:db8:77::/48"),
]


def register(agent, name, vip):
    query = urllib.parse.urlencode({"name": name, "vip": vip})
    return agent.api(f"/register?{query}")


def refusals(lab, binary):
    # Static routes through next hops beyond the link (onlink), both families.
    lab.host(["ip", "route", "add", "203.0.113.0/24", "via", "100.64.5.5", "dev", "to-r",
              "onlink"])
    lab.host(["ip", "-6", "route", "add", "2001:db8:77::/48", "via", "2001:db8:64::5", "dev",
              "to-r", "onlink"])
    bird = lab.start_bird(bird_conf())
    agent = Agent(lab, binary, agent_config(apps=[app("web", "10.77.0.1/32")]))
    wait_for(lambda: bird.route("10.77.0.1/32"), 40, what="route at BIRD")

    for i, (vip, message) in enumerate(ATTACKS):
        status, body = register(agent, f"attack{i}", vip)
        check(status == 400 and body == f"Invalid request: {message}\n",
              f"/register of {vip} answers 400 naming the collision ({status} {body!r})")

    # A network that appears after the start is known without a restart: the kernel's
    # notification reaches the agent's cache.
    lab.host(["ip", "address", "add", "198.18.0.1/24", "dev", "to-r"])
    late = "VIP 198.18.0.128/25 refused: it overlaps the connected network 198.18.0.0/24 of to-r"
    wait_for(lambda: register(agent, "late", "198.18.0.128/25") == (400, f"Invalid request: {late}\n"),
             20, what="the new connected network refused")
    check(True, "a connected network added later is refused")
    lab.host(["ip", "address", "delete", "198.18.0.1/24", "dev", "to-r"])
    wait_for(lambda: register(agent, "late", "198.18.0.128/25")[0] == 200, 20,
             what="the VIP allowed once the network is gone")
    check(True, "the same VIP is allowed once the network is gone")

    check(register(agent, "good", "10.77.0.2/32")[0] == 200, "an ordinary VIP answers 200")
    wait_for(lambda: bird.route("10.77.0.2/32"), 40, what="the ordinary VIP at BIRD")
    for vip, _ in ATTACKS:
        check(bird.route(vip) is None, f"BIRD holds no route for {vip}")
    check(agent.terminate() == 0, "the agent ends cleanly")


def withdrawn_later(lab, binary):
    """A network that appears on the link after the VIP was announced and overlaps it: the
    VIP is withdrawn at once (well within its 60 s check interval), with an ERROR naming both,
    and is not announced again while the network stays."""
    bird = lab.start_bird(bird_conf())
    agent = Agent(lab, binary, agent_config(apps=[app("web", "10.77.5.0/24")],
                                            monitor_interval="60s"))
    wait_for(lambda: bird.route("10.77.5.0/24"), 40, what="route at BIRD")
    lab.host(["ip", "address", "add", "10.77.5.9/28", "dev", "to-r"])
    wait_for(lambda: bird.route("10.77.5.0/24") is None, 15, what="the VIP withdrawn at BIRD")
    check(True, "a connected network that appears later and overlaps the VIP withdraws it")
    agent.wait_log("App web: VIP 10.77.5.0/24", 5)
    line = next((ln for ln in agent.log().splitlines() if "App web: VIP 10.77.5.0/24" in ln), "")
    check(line.startswith("E") and "10.77.5.9 of interface to-r" in line
          and "its route is withdrawn" in line,
          f"the ERROR names the VIP and the network ({line!r})")
    check(agent.terminate() == 0, "the agent ends cleanly")


if __name__ == "__main__":
    run_scenarios({"refusals": refusals, "withdrawn_later": withdrawn_later})
