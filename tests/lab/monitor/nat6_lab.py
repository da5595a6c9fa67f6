"""An IPv6 VIP with a NAT entry, end to end: the agent in the host namespace peers with BIRD
over IPv6; the VIP is announced, BIRD installs it, and traffic from the router namespace to
[VIP]:80 reaches a web server on port 8080 of the host through an ip6tables DNAT rule, and
the IPv4 nat table stays empty. /unregister, a new /register and SIGTERM leave no rule behind and never stack one.
Usage: nat6_lab.py VIPAGENT_BINARY nat6   (exit 77: skipped without root)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (HOST_V6, ROUTER_V6, Agent, agent_config, app, bird_conf,  # noqa: E402
                    check, nat_rules, run_scenarios, wait_for)

VIP = "2001:db8:aa::1"
RULE = (f"-A PREROUTING -d {VIP}/128 -p tcp -m tcp --dport 80 -j DNAT "
        f"--to-destination [{HOST_V6}]:8080")


def nat6_rules(lab):
    out = lab.host(["ip6tables", "-t", "nat", "-S", "PREROUTING"]).stdout
    return [line for line in out.splitlines() if line.startswith("-A ")]


def nat6(lab, binary):
    bird = lab.start_bird(bird_conf(ipv6=True, kernel=True))
    root = lab.path("www")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("served on 8080\n")
    lab.popen_host([sys.executable, "-m", "http.server", "8080", "--bind", "::",
                    "--directory", root])
    wait_for(lambda: lab.host(["ss", "-ltnH", "sport = :8080"]).stdout.strip(), 10,
             what="web server on 8080")

    agent = Agent(lab, binary, agent_config(peer_ip=ROUTER_V6, local_ip=HOST_V6, apps=[
        app("web6", f"{VIP}/128", monitors=["port:tcp:8080"], nats=["tcp:80:8080"]),
    ]))
    wait_for(lambda: bird.route(f"{VIP}/128"), 40, what="the IPv6 VIP at BIRD")
    check(nat6_rules(lab) == [RULE], f"one ip6tables rule {nat6_rules(lab)}")
    check(nat_rules(lab) == [], f"nothing in the IPv4 nat table {nat_rules(lab)}")

    wait_for(lambda: VIP in lab.router(["ip", "-6", "route", "show", f"{VIP}/128"]).stdout, 10,
             what="BIRD installed the VIP's route")
    got = lab.router(["curl", "-sS", "-g", "--max-time", "5", f"http://[{VIP}]:80/"],
                     check=False).stdout
    check(got == "served on 8080\n", f"router -> [{VIP}]:80 reaches the service on 8080 ({got!r})")

    status, body = agent.api("/register?name=bad&vip=2001:db8::/64")
    check(status == 400 and "contains the BGP peer address 2001:db8::1" in body,
          f"a VIP holding the peer is refused ({status} {body!r})")

    check(agent.api("/unregister?name=web6")[0] == 200, "/unregister answered 200")
    wait_for(lambda: bird.route(f"{VIP}/128") is None, 15, what="the VIP withdrawn")
    check(nat6_rules(lab) == [], f"no ip6tables rule after /unregister {nat6_rules(lab)}")

    status, _ = agent.api(f"/register?name=web6&vip={VIP}/128&monitor=port:tcp:8080"
                          "&nat=tcp:80:8080")
    check(status == 200, "registered again")
    wait_for(lambda: bird.route(f"{VIP}/128"), 15, what="the VIP announced again")
    check(nat6_rules(lab) == [RULE], f"still one ip6tables rule {nat6_rules(lab)}")

    check(agent.terminate() == 0, "SIGTERM: exit status 0")
    check(nat6_rules(lab) == [], f"SIGTERM: no ip6tables rule left {nat6_rules(lab)}")


if __name__ == "__main__":
    run_scenarios({"nat6": nat6})
