"""The whole vipagent binary against real routers (BIRD 2, FRR, ExaBGP) in a lab of network
namespaces. What is checked is what the router holds and what the host namespace holds, not
what the agent says it did. Usage: test_agent.py VIPAGENT_BINARY SCENARIO"""

import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
from agentlab import (HOST_V4, HOST_V6, ROUTER_V4, ROUTER_V6, Agent, Service,  # noqa: E402
                      agent_conf, app_yaml, bird_conf, bird_session, check, dnat_rules,
                      exabgp_neighbor, frr_conf, lo_lines, nat_rules, on_lo, run_scenarios,
                      wait_for)

SESSION_WAIT = 40  # first connect 5-9 s after the first announcement, plus start-up


def http_register(lab, binary):
    """The road of a registration over HTTP, and back out through /unregister."""
    bird = lab.start_bird(bird_conf(kernel=True))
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

    status, body = agent.api("/register?name=web&vip=10.77.0.1/32&monitor=port:tcp:8080")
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
    check(bird_session(bird)[1] == "Established", "the session stays up without apps")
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
        app_yaml("web", "10.77.1.0/24", monitors=["port:tcp:8080", f"exec:test -f {flag}"],
                 nats=["tcp:80:8080", "tcp:443"], communities=["65001:201"]),
        app_yaml("dns", "10.77.2.53/32", monitors=["port:udp:5353"], nats=["udp:53:5353"]),
        app_yaml("down", "10.77.3.0/24", monitors=["port:tcp:8099"]),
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


SCENARIOS = {f.__name__: f for f in (http_register, config_monitors)}

if __name__ == "__main__":
    run_scenarios(SCENARIOS)
