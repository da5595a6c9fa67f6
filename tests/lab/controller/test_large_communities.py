"""Large communities from every entry (bgp.large_communities, an app's
vip_config.large_communities, the API's large_communities=) as a real router shows them: the
agent-wide ones and the app's merged, sorted, each once. Usage: test_large_communities.py
AGENT_BINARY SCENARIO (bird, frr, openbgpd)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (Agent, agent_config, bird_conf, check, frr_conf,  # noqa: E402
                    openbgpd_conf, run_scenarios, wait_for)

SESSION = 40  # the agent's first attempt comes at once with first_connect_delay 0s
FAST = {"first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s"}
AGENT_WIDE = ["65001:100:1", "4200000000:7:4294967295"]
CONFIG_VIP, API_VIP = "10.77.0.1/32", "10.77.0.2/32"
# The configured app repeats one agent-wide value; the API app repeats its own.
CONFIG_APP = ["65001:100:1", "64512:0:9"]
API_APP = "65001:5:5,65001:5:5"
WANT = {
    CONFIG_VIP: [(64512, 0, 9), (65001, 100, 1), (4200000000, 7, 4294967295)],
    API_VIP: [(65001, 5, 5), (65001, 100, 1), (4200000000, 7, 4294967295)],
}


def config(site):
    quoted = ", ".join(f'"{c}"' for c in AGENT_WIDE)
    app = ("  - name: web\n"
           f"    vip: {CONFIG_VIP}\n"
           "    vip_config:\n"
           "      bgp_communities: [\"65001:200\"]\n"
           "      large_communities: [" + ", ".join(f'"{c}"' for c in CONFIG_APP) + "]\n")
    peer = {"peer_ip": site.router_v4, "peer_as": 65000, "local_ip": site.host_v4, **FAST}
    return agent_config(apps=[app], peers=[peer], extra_bgp=f"large_communities: [{quoted}]")


def start_agent(lab, binary):
    """The agent with the configured app, then the API app; a text of another form refused."""
    agent = Agent(lab, binary, config(lab.site))
    agent.wait_api()
    status, body = agent.api(f"/register?name=api&vip={API_VIP}&large_communities={API_APP}")
    check(status == 200, f"API registration with large communities: {status} {body!r}")
    status, body = agent.api("/register?name=bad&vip=10.77.0.3/32&large_communities=65001:5")
    check(status == 400 and "invalid large community \"65001:5\"" in body,
          f"a large community of two numbers is refused: {status} {body!r}")
    return agent


def shown(lab, binary, route, text_of):
    """Each VIP's route at the router, its large communities in the router's own text."""
    start_agent(lab, binary)
    for vip, want in WANT.items():
        r = wait_for(lambda: route(vip), SESSION, what=f"{vip} at the router")
        got = text_of(r)
        check(got == text_of(want), f"{vip}: large communities {got!r}, want {text_of(want)!r}")


def bird(lab, binary):
    """BIRD 2 shows BGP.large_community: (GA, LD1, LD2) ... in the order received."""
    router = lab.start_bird(bird_conf(site=lab.site))

    def text(r):
        if isinstance(r, list):
            return " ".join(f"({a}, {b}, {c})" for a, b, c in r)
        return r.get("large_community")
    shown(lab, binary, router.route, text)


def frr(lab, binary):
    """FRR shows largeCommunity.string, GA:LD1:LD2 separated by spaces."""
    router = lab.start_frr(frr_conf(site=lab.site))

    def text(r):
        if isinstance(r, list):
            return " ".join(f"{a}:{b}:{c}" for a, b, c in r)
        return (r.get("largeCommunity") or {}).get("string")
    shown(lab, binary, router.route, text)


def openbgpd(lab, binary):
    """OpenBGPD shows large-community GA:LD1:LD2 in its RIB."""
    router = lab.start_openbgpd(openbgpd_conf(site=lab.site))

    def text(r):
        if isinstance(r, list):
            return [f"{a}:{b}:{c}" for a, b, c in r]
        return r.get("large_communities")
    shown(lab, binary, router.route, text)


if __name__ == "__main__":
    run_scenarios({f.__name__: f for f in (bird, frr, openbgpd)})
