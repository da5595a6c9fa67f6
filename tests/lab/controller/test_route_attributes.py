"""Route attributes per state as a real router shows them: the up state's (bgp.route.up, an
app's route.up, the API's med= and as_path_prepend=) with MED, the AS path with the agent's
AS prepended and the state's communities after the app's; then one app taken through up,
degraded (a degraded monitor fails) and down (kept announced with route.down's attributes),
its MED, AS path and large communities changing with each state while the route stays.
Usage: test_route_attributes.py AGENT_BINARY SCENARIO (bird, frr, openbgpd)"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (Agent, agent_config, bird_conf, check, frr_conf,  # noqa: E402
                    openbgpd_conf, run_scenarios, wait_for)

SESSION = 40
FAST = {"first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s"}
CONFIG_VIP, API_VIP, PLAIN_VIP = "10.78.0.1/32", "10.78.0.2/32", "10.78.0.3/32"
GRADED_VIP = "10.78.0.4/32"
# (MED, AS path, large communities) of the graded app in each state: up takes bgp.route.up's
# MED and prepend; degraded and down their own.
STATES = {
    "up": (10, [65001, 65001], []),
    "degraded": (100, [65001] * 4, ["65001:2:2"]),
    "down": (1000, [65001] * 6, ["65001:3:3"]),
}
# (MED, AS path, communities) each VIP must show: the configured app takes its own MED over
# the default's and the default's prepend; the API app its own of both; the plain one the
# defaults'.
WANT = {
    CONFIG_VIP: (20, [65001, 65001], ["65001:200", "65001:77"]),
    API_VIP: (30, [65001, 65001, 65001], ["65001:77"]),
    PLAIN_VIP: (10, [65001, 65001], ["65001:77"]),
}


def config(site, degraded_file, down_file):
    apps = [("  - name: web\n"
             f"    vip: {CONFIG_VIP}\n"
             "    vip_config: {bgp_communities: [\"65001:200\"]}\n"
             "    route: {up: {med: 20}}\n"),
            f"  - name: plain\n    vip: {PLAIN_VIP}\n",
            # Failing while its marker file exists: degraded for one, down for the other.
            ("  - name: graded\n"
             f"    vip: {GRADED_VIP}\n"
             f"    monitors: [\"exec:test ! -e {down_file}\"]\n"
             f"    degraded_monitors: [\"exec:test ! -e {degraded_file}\"]\n"
             "    rise: 1\n    fall: 1\n"
             "    route:\n"
             "      degraded: {med: 100, as_path_prepend: 3, large_communities: [\"65001:2:2\"]}\n"
             "      down: {med: 1000, as_path_prepend: 5, large_communities: [\"65001:3:3\"]}\n")]
    peer = {"peer_ip": site.router_v4, "peer_as": 65000, "local_ip": site.host_v4, **FAST}
    return agent_config(apps=apps, peers=[peer],
                        extra_bgp="route: {up: {med: 10, as_path_prepend: 1, "
                                  "communities: [\"65001:77\"]}}")


def shown(lab, binary, route, read, large):
    agent = Agent(lab, binary, config(lab.site, lab.path("degraded"), lab.path("down")))
    agent.wait_api()
    status, body = agent.api(f"/register?name=api&vip={API_VIP}&med=30&as_path_prepend=2")
    check(status == 200, f"API registration with route attributes: {status} {body!r}")
    status, body = agent.api("/register?name=bad&vip=10.78.0.9/32&med=x")
    check(status == 400 and "med must be a whole number" in body,
          f"a MED that is no number is refused: {status} {body!r}")
    for vip, want in WANT.items():
        r = wait_for(lambda: route(vip), SESSION, what=f"{vip} at the router")
        med, path, comms = read(r)
        got = (med, path, sorted(comms))  # FRR and OpenBGPD list communities sorted
        want = (want[0], want[1], sorted(want[2]))
        check(got == want, f"{vip}: (MED, AS path, communities) {got!r}, want {want!r}; route {r!r}")
    graded(lab, agent, route, read, large)


def graded(lab, agent, route, read, large):
    """Up, degraded, up, down, up: the router shows each state's attributes, and the agent's
    status the state."""
    def state():
        status, body = agent.api("/status?name=graded")
        return json.loads(body).get("state") if status == 200 else None

    for name, marker in (("up", None), ("degraded", "degraded"), ("up", None), ("down", "down"),
                         ("up", None)):
        for f in ("degraded", "down"):
            if f == marker:
                open(lab.path(f), "w").close()
            elif os.path.exists(lab.path(f)):
                os.remove(lab.path(f))
        want = STATES[name]

        def attrs():
            r = route(GRADED_VIP)
            return r and (read(r)[0], read(r)[1], sorted(large(r)))
        wait_for(lambda: attrs() == want, SESSION, what=f"the {name} attributes {want!r}")
        check(state() == name, f"graded: state {state()!r}, want {name!r}")
        if name == "degraded":
            status, body = agent.api("/status?state=degraded")
            names = [a["name"] for a in json.loads(body).get("apps", [])] if status == 200 else body
            check(names == ["graded"], f"/status?state=degraded lists {names!r}")


def numbers(text):
    return [int(x) for x in str(text or "").replace("(", " ").replace(")", " ").split()]


def bird(lab, binary):
    """BIRD 2 shows BGP.med: N, BGP.as_path: A B, BGP.community: (A,B) ..."""
    router = lab.start_bird(bird_conf(site=lab.site))

    def read(r):
        comms = [c.replace(",", ":") for c in str(r.get("community", "")).replace("(", " ").replace(")", " ").split()]
        return (int(r.get("med", -1)), numbers(r.get("as_path")), comms)

    def large(r):  # BGP.large_community: (GA, LD1, LD2) ...
        n = numbers(str(r.get("large_community", "")).replace(",", " "))
        return [f"{a}:{b}:{c}" for a, b, c in zip(n[0::3], n[1::3], n[2::3])]
    shown(lab, binary, router.route, read, large)


def frr(lab, binary):
    """FRR shows med, aspath.string and community.string in its JSON."""
    router = lab.start_frr(frr_conf(site=lab.site))

    def read(r):
        return (r.get("metric", r.get("med", -1)), numbers((r.get("aspath") or {}).get("string")),
                str((r.get("community") or {}).get("string", "")).split())

    def large(r):
        return str((r.get("largeCommunity") or {}).get("string", "")).split()
    shown(lab, binary, router.route, read, large)


def openbgpd(lab, binary):
    """OpenBGPD shows the RIB entry's metric, aspath and communities."""
    router = lab.start_openbgpd(openbgpd_conf(site=lab.site))

    def read(r):
        comms = r.get("communities") or []
        if isinstance(comms, str):
            comms = comms.split()
        return (r.get("metric", r.get("med", -1)), numbers(r.get("aspath")), list(comms))

    def large(r):
        comms = r.get("large_communities") or []
        return comms.split() if isinstance(comms, str) else list(comms)
    shown(lab, binary, router.route, read, large)


if __name__ == "__main__":
    run_scenarios({f.__name__: f for f in (bird, frr, openbgpd)})
