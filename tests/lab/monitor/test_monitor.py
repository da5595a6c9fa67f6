"""The built agent in a host namespace against BIRD 2 in a router namespace: a service held on
TCP 8080 goes up, down, up, then down past the cleanup period; then SIGTERM. What is checked is
what BIRD holds and what the host namespace holds. Usage: test_monitor.py VIPAGENT (exit 77:
skipped without root)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (HOST_V4, Agent, Service, agent_config, app, bird_conf, check,  # noqa: E402
                    dnat_rules, lo_lines, nat_rules, on_lo, run_scenarios, wait_for)


def monitor(lab, binary):
    bird = lab.start_bird(bird_conf())
    service = Service(lab, 8080).start()
    agent = Agent(lab, binary, agent_config(
        communities=["65001:100"], cleanup_timer="6s",
        apps=[app("web", "10.77.0.1/32", monitors=["port:tcp:8080"], nats=["tcp:80:8080"],
                  communities=["65001:200"]),
              app("api", "10.77.1.0/24", nats=["tcp:443"])]))

    print("1. service up: announced with the communities, VIP on lo with its label, one NAT rule")
    r = wait_for(lambda: bird.route("10.77.0.1/32"), 60, what="web at BIRD")
    check(r.get("community") == "(65001,100) (65001,200)", f"communities ({r})")
    check(r.get("next_hop") == HOST_V4, "next hop is the host")
    wait_for(lambda: bird.route("10.77.1.0/24"), 10, what="api (no monitors) at BIRD")
    check(on_lo(lab, "10.77.0.1/32", "lo:web") and on_lo(lab, "10.77.1.0/24", "lo:api"),
          f"lo:web and lo:api addresses {lo_lines(lab)}")
    check(len(dnat_rules(lab, "10.77.0.1")) == 1, f"one NAT rule {nat_rules(lab)}")

    print("2. service down: withdrawn, still on lo")
    service.stop()
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 15, what="web withdrawn")
    check(on_lo(lab, "10.77.0.1/32", "lo:web") and len(dnat_rules(lab, "10.77.0.1")) == 1,
          "the withdrawal keeps the lo address and the NAT rule")

    print("3. back up before the cleanup: announced again, still one NAT rule")
    service.start()
    wait_for(lambda: bird.route("10.77.0.1/32"), 15, what="web announced again")
    check(len(dnat_rules(lab, "10.77.0.1")) == 1, f"NAT rules not stacked {nat_rules(lab)}")
    check(not agent.logged("Cleaning up app web"), "no cleanup of an app that recovered")

    print("4. down past the cleanup period: lo address and NAT rule gone")
    service.stop()
    wait_for(lambda: bird.route("10.77.0.1/32") is None, 15, what="web withdrawn again")
    agent.wait_log("Cleaning up app web", 20)
    wait_for(lambda: not on_lo(lab, "10.77.0.1/32"), 5, what="lo address removed")
    wait_for(lambda: not dnat_rules(lab, "10.77.0.1"), 5, what="NAT rule removed")
    check(bird.route("10.77.1.0/24") is not None, "cleanup done; api keeps its route")

    print("5. SIGTERM: session ends, nothing left, exit 0")
    check(agent.terminate(20) == 0, "SIGTERM: exit status 0")
    check(agent.logged("Shutting down all open bgp sessions"), "the shutdown line")
    wait_for(lambda: not bird.established(), 10, what="BIRD's session down")
    wait_for(lambda: bird.route("10.77.1.0/24") is None, 10, what="api route gone at BIRD")
    check(not [line for line in lo_lines(lab) if "10.77." in line], "no lo address left")
    check(nat_rules(lab) == [], "no NAT rule left")


if __name__ == "__main__":
    run_scenarios({"monitor": monitor}, sys.argv[:2] + ["monitor"])
