"""Graceful Restart towards real helpers (BIRD 2, FRR): the agent's OPEN offers it with the
configured restart time and the routers negotiate it; killed with SIGKILL (no NOTIFICATION,
no BFD) the agent's routes stay at the router as stale ones; a new agent's session with its
End-of-RIB leaves only what it announces; a new agent killed again loses its routes once the
restart time is over; SIGTERM (Cease 6/2, no N bit) removes them at once.
Usage: test_graceful_restart.py AGENT_BINARY SCENARIO"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (Agent, agent_config, app, bird_conf, check, frr_conf,  # noqa: E402
                    run_scenarios, wait_for)

WEB, API = "10.77.0.1/32", "10.77.0.2/32"
SESSION = 40
# Far longer than any wait below, so that a route gone within those waits was not timed out.
LONG_RESTART = 300
SHORT_RESTART = 5


class BirdHelper:
    def __init__(self, lab):
        self.r = lab.start_bird(bird_conf(site=lab.site, extra="  graceful restart aware;\n"))

    def has(self, prefix):
        return self.r.route(prefix) is not None

    def stale(self, prefix):
        # BIRD shows no per-route flag: the protocol says it keeps the neighbour's routes.
        return self.has(prefix) and "Neighbor graceful restart active" in self.r.protocol()

    def _caps(self):
        local, _, neighbor = self.r.protocol().partition("Neighbor capabilities")
        return local, neighbor

    def negotiated(self):
        local, neighbor = self._caps()
        return "Graceful restart" in local and "Graceful restart" in neighbor

    def peer_restart_time(self):
        for line in self._caps()[1].splitlines():
            if "Restart time:" in line:
                return int(line.split(":")[1])
        return None

    def established(self):
        return self.r.established()


class FrrHelper:
    def __init__(self, lab):
        self.r = lab.start_frr(frr_conf(site=lab.site))
        self.host = lab.site.host_v4

    def has(self, prefix):
        return self.r.route(prefix) is not None

    def stale(self, prefix):
        path = self.r.route(prefix)
        return bool(path) and bool(path.get("stale"))

    def negotiated(self):
        caps = self.r.neighbor(self.host).get("neighborCapabilities", {})
        return caps.get("gracefulRestart") == "advertisedAndReceived"

    def peer_restart_time(self):
        gr = self.r.neighbor(self.host).get("gracefulRestartInfo", {})
        t = gr.get("timers", {}).get("receivedRestartTimer")
        return int(t) if t is not None else None

    def established(self):
        return self.r.established(self.host)


def start(lab, binary, apps, restart_time, name):
    peer = {"peer_ip": lab.site.router_v4, "peer_as": 65000, "local_ip": lab.site.host_v4,
            "first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s",
            "graceful_restart": {"enabled": True, "restart_time": f"{restart_time}s"}}
    return Agent(lab, binary, agent_config(
        apps=apps, peers=[peer], extra_agent=f"state_dir: {lab.path('state')}"), name=name)


def helper_scenario(helper_class):
    def scenario(lab, binary):
        router = helper_class(lab)
        agent = start(lab, binary, [app("web", WEB), app("api", API)], LONG_RESTART, "agent1")
        wait_for(lambda: router.has(WEB) and router.has(API), SESSION, what="both VIPs")
        check(router.negotiated(), "the router negotiated Graceful Restart")
        check(router.peer_restart_time() == LONG_RESTART,
              f"the router holds the agent's restart time: {router.peer_restart_time()}")
        gr = (agent.info() or {}).get("graceful_restart", {})
        check(gr.get("config") == {"enabled": True, "restart_time": LONG_RESTART},
              f"/info shows graceful_restart: {gr}")

        # A crash: the TCP session ends without a NOTIFICATION. The router keeps the routes.
        agent.kill()
        wait_for(lambda: not router.established(), 30, what="the router seeing the session end")
        wait_for(lambda: router.stale(WEB) and router.stale(API), 15,
                 what="both routes kept as stale")
        time.sleep(3)
        check(router.has(WEB) and router.has(API), "the stale routes stay at the router")

        # The next agent announces only web: after its End-of-RIB nothing stale is left.
        agent = start(lab, binary, [app("web", WEB)], SHORT_RESTART, "agent2")
        wait_for(lambda: router.established() and router.has(WEB) and not router.stale(WEB)
                 and not router.has(API), 60,
                 what="web fresh and api gone after the new session")
        check(True, "the new session's routes replaced the stale ones")

        # Killed again, with a short restart time: the routes go once it is over.
        agent.kill()
        wait_for(lambda: not router.established(), 30, what="the router seeing the session end")
        wait_for(lambda: not router.has(WEB), 60, what="the stale route removed after 5 s")
        check(True, "stale routes end with the restart time")

        # A stop is a stop: SIGTERM's Cease 6/2 (no N bit) ends graceful restart at once.
        agent = start(lab, binary, [app("web", WEB)], LONG_RESTART, "agent3")
        wait_for(lambda: router.has(WEB) and not router.stale(WEB), SESSION, what="web again")
        agent.terminate()
        wait_for(lambda: not router.has(WEB), 30, what="the route removed on SIGTERM")
        check(True, f"SIGTERM removed the route long before the {LONG_RESTART} s restart time")
    return scenario


SCENARIOS = {
    "graceful_restart_bird": helper_scenario(BirdHelper),
    "graceful_restart_frr": helper_scenario(FrrHelper),
}

if __name__ == "__main__":
    run_scenarios(SCENARIOS)
