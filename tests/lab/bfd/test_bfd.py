"""BFD against real implementations in a lab. The service alone (the lab BFD driver) against
BIRD 2's protocol bfd and FRR's bfdd, single-hop and over a routed hop: both sides come Up at
300 ms x 3, the router takes the session Down when the host goes silent, and the service
notices the router going away. Then the agent with bgp.bfd on against BIRD (`bfd on`) and FRR
(`neighbor X bfd`): the silent host's routes go long before the hold time would take them; the
same with BIRD's `multihop` protocol and FRR's `ebgp-multihop`, which run multi-hop BFD.
Usage: test_bfd.py BINARY SCENARIO (the driver, or the agent for agent_* scenarios)"""

import json
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (Agent, agent_config, app, bird_conf, check, frr_conf,  # noqa: E402
                    run_scenarios, wait_for)

# Far above the 0.9 s detection time, far below the 90 s hold time.
DOWN_LIMIT = 10
TIMERS = {"min_tx": "300ms", "min_rx": "300ms", "multiplier": 3}
BIRD_BFD = ("protocol bfd bfd1 {\n"
            "  interface \"*\" { min rx interval 300 ms; min tx interval 300 ms; multiplier 3; };\n"
            "  multihop { min rx interval 300 ms; min tx interval 300 ms; multiplier 3; };\n"
            "%s}\n")


class Driver:
    """The lab BFD program in the host namespace, one command and one answer at a time."""

    def __init__(self, lab, binary):
        self.proc = lab.popen_host([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=open(lab.path("driver.log"), "w"), text=True, bufsize=1)

    def cmd(self, line, timeout=10):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no answer to {line!r}")
        return self.proc.stdout.readline().strip()

    def add(self, site, v6=False):
        hop = "multi" if site.multihop else "single"
        peer, local = (site.router_v6, site.host_v6) if v6 else (site.router_v4, site.host_v4)
        answer = self.cmd(f"add {peer} {local} {hop} 300 300 3")
        check(answer.startswith("ok "), f"{hop}-hop session added: {answer}")
        return answer.split()[1]

    def show(self, sid):
        return json.loads(self.cmd(f"show {sid}"))

    def downs(self):
        return json.loads(self.cmd("downs"))["downs"]


class BirdBfd:
    """BIRD 2's protocol bfd with the host as a configured neighbour (no BGP needed)."""

    def __init__(self, lab, v6=False):
        s = lab.site
        self.host, router = (s.host_v6, s.router_v6) if v6 else (s.host_v4, s.router_v4)
        self.bird = lab.start_bird(
            f"router id {s.router_v4};\nprotocol device {{}}\n" +
            BIRD_BFD % f"  neighbor {self.host} local {router} multihop "
                       f"{'on' if s.multihop else 'off'};\n")

    def session(self):
        """(state, interval s) of the host's session, or None."""
        for line in self.bird.text("show bfd sessions").splitlines():
            f = line.split()
            if len(f) >= 6 and f[0] == self.host:
                return f[2], float(f[-2])
        return None

    def up(self):
        return self.session() == ("Up", 0.3)

    def down(self):
        s = self.session()
        return s is not None and s[0] != "Up"

    def mark(self):
        """What changes when the session goes Down and Up again: its Since column."""
        for line in self.bird.text("show bfd sessions").splitlines():
            f = line.split()
            if len(f) >= 6 and f[0] == self.host:
                return " ".join(f[3:-2])
        return None

    def kill(self):
        self.bird.stop(9)


class FrrBfd:
    """FRR's bfdd with the host as a configured peer, set up through vtysh."""

    def __init__(self, lab, v6=False):
        s = lab.site
        self.host, router = (s.host_v6, s.router_v6) if v6 else (s.host_v4, s.router_v4)
        self.frr = lab.start_frr("hostname bgpd\n", daemons=("bfdd",))
        peer = f"peer {self.host} local-address {router}" + (" multihop" if s.multihop else "")
        self.frr.lab.ns(self.frr.ns, ["vtysh", "--vty_socket", self.frr.dir, "-c",
                                      "configure terminal", "-c", "bfd", "-c", peer,
                                      "-c", "receive-interval 300", "-c", "transmit-interval 300",
                                      "-c", "detect-multiplier 3"])

    def session(self):
        peers = self.frr.json("show bfd peers json")
        for p in peers if isinstance(peers, list) else []:
            if p.get("peer") == self.host:
                return p
        return None

    def up(self):
        s = self.session()
        return bool(s) and s.get("status") == "up" and s.get("transmit-interval") == 300

    def down(self):
        s = self.session()
        return bool(s) and s.get("status") != "up"

    def mark(self):
        """bfdd's counters of Up and Down events and the discriminator it hears from us."""
        counters = self.frr.json("show bfd peers counters json")
        for c in counters if isinstance(counters, list) else []:
            if c.get("peer") == self.host:
                return (c.get("session-up"), c.get("session-down"),
                        (self.session() or {}).get("remote-id"))
        return None

    def kill(self):
        self.frr.stop(9)


def service_against(router_class, v6=False):
    def scenario(lab, binary):
        router = router_class(lab, v6)
        d = Driver(lab, binary)
        sid = d.add(lab.site, v6)
        wait_for(lambda: d.show(sid)["state"] == "up" and not d.show(sid)["poll"] and router.up(),
                 20, what="both sides Up")
        s = d.show(sid)
        check(s["tx_us"] == 300000 and s["rx_us"] == 300000 and s["detect_us"] == 900000,
              f"both sides Up, negotiated 300 ms x 3: {s}")
        check(49152 <= s["source_port"] <= 65535, f"source port {s['source_port']} in 49152-65535")

        lab.silence()
        t0 = time.monotonic()
        wait_for(router.down, DOWN_LIMIT, interval=0.05, what="the router's session Down")
        check(True, f"the router took the silent host's session Down in {time.monotonic() - t0:.2f} s")
        lab.unsilence()
        wait_for(lambda: d.show(sid)["state"] == "up" and router.up(), 20, what="Up again")
        check(True, "both sides Up again once the host speaks")

        before = len(d.downs())
        router.kill()
        t0 = time.monotonic()
        downs = wait_for(lambda: d.downs()[before:], DOWN_LIMIT, interval=0.05,
                         what="the service noticing the router gone")
        check(downs[0]["diagnostic"] == "control_detection_time_expired" and
              not downs[0]["admin_down"],
              f"the router's end noticed in {time.monotonic() - t0:.2f} s: {downs[0]}")
        check(d.cmd("quit") == "ok", "driver quits")
    return scenario


# A restart in place: the service exports, ends and a new one resumes 300 ms later, a third of
# the 900 ms detection time. Over three detection times after, the router has never seen the
# session leave Up.
HANDOVER_GAP_MS = 300
WATCH_AFTER = 3.0


def handover_against(router_class, v6=False, command="handover"):
    """`command`: "handover" within the driver's process, "reexec" across its exec."""
    def scenario(lab, binary):
        router = router_class(lab, v6)
        d = Driver(lab, binary)
        sid = d.add(lab.site, v6)
        wait_for(lambda: d.show(sid)["state"] == "up" and not d.show(sid)["poll"] and router.up(),
                 20, what="both sides Up")
        before, mark = d.show(sid), router.mark()
        check(mark is not None, f"the router's record of the session: {mark}")

        check(d.cmd(f"{command} {HANDOVER_GAP_MS}") == "ok 1", f"{command}: one session resumed")
        after = d.show(sid)
        check(after["resumed"] and after["state"] == "up" and
              after["remote_discriminator"] == before["remote_discriminator"] and
              after["source_port"] == before["source_port"],
              f"the session goes on Up with its discriminators and source port: {after}")
        t0 = time.monotonic()
        polls = 0
        while time.monotonic() - t0 < WATCH_AFTER:
            if not router.up():
                check(False, f"the router's session left Up {time.monotonic() - t0:.2f} s on: "
                             f"{router.session()}")
            polls += 1
            time.sleep(0.05)
        check(router.mark() == mark, f"the router saw no Down and Up again in {polls} looks: "
                                     f"{router.mark()} (before {mark})")
        check(d.downs() == [] and d.show(sid)["state"] == "up", "the service saw no Down either")
        check(d.cmd("quit") == "ok", "driver quits")
    return scenario


VIP = "10.77.16.0/24"


def start_agent(lab, binary, bfd):
    return Agent(lab, binary, agent_config(
        apps=[app("web", VIP)], extra_bgp=f"bfd: {json.dumps({'enabled': bfd, **TIMERS})}"))


class BirdBgp:
    """BIRD with `bfd on` in the agent's BGP protocol; a `multihop` protocol runs multi-hop
    BFD (port 4784) although the host is on its link."""

    multihop = False

    def __init__(self, lab):
        self.bird = lab.start_bird(bird_conf(extra="  bfd on;\n", multihop=self.multihop) +
                                   BIRD_BFD % "")

    def route(self):
        return self.bird.route(VIP)

    def bfd_up(self):
        return " Up " in self.bird.text("show bfd sessions")


class FrrBgp:
    """FRR's bgpd with `neighbor X bfd` (bfdd's defaults: 300 ms x 3); with `ebgp-multihop`,
    the usual pairing for the agent's multi-hop eBGP session, it runs multi-hop BFD."""

    multihop = False

    def __init__(self, lab):
        host = lab.site.host_v4
        hop = f" neighbor {host} ebgp-multihop 255\n" if self.multihop else ""
        self.frr = lab.start_frr(frr_conf(extra=f"{hop} neighbor {host} bfd\n"),
                                 daemons=("bgpd", "bfdd"))

    def route(self):
        return self.frr.route(VIP)

    def bfd_up(self):
        peers = self.frr.json("show bfd peers json")
        return isinstance(peers, list) and any(p.get("status") == "up" for p in peers)


def wait_settled(agent, router):
    """The agent's /info once the route and BFD have been Up at both ends for 3 s in a row:
    FRR re-registers its BFD session once BGP is up and its bgpd then closes that first BGP
    session itself (Cease/BFD Down)."""
    def ready():
        info = agent.info() or {}
        b = info.get("bfd", {})
        ok = router.route() and router.bfd_up() and b.get("state") == "up" and \
            b.get("detection_time_us") == 900000
        return info if ok else None

    since = [None]

    def settled():
        info = ready()
        since[0] = (since[0] or time.monotonic()) if info else None
        return info if info and time.monotonic() - since[0] >= 3 else None
    return wait_for(settled, 90, interval=0.1, what="route and BFD Up at both ends for 3 s")


def agent_against(router_class):
    def scenario(lab, binary):
        router = router_class(lab)
        agent = start_agent(lab, binary, True)
        agent.wait_api()

        info = wait_settled(agent, router)
        b = info["bfd"]
        kind = "multi-hop" if router_class.multihop else "single-hop"
        check(bool(b.get("multihop")) == router_class.multihop and b["tx_interval_us"] == 300000,
              f"/info shows the {kind} session at 300 ms x 3: {b}")

        lab.silence()
        t0 = time.monotonic()
        wait_for(lambda: not router.route(), 30, interval=0.05, what="the router dropping the VIP")
        took = time.monotonic() - t0
        check(took < 30, f"the router dropped the silent host's VIP in {took:.2f} s (hold 90 s)")

        # BFD Down closed the agent's side too (Cease/BFD Down); once the host speaks again
        # BFD and then BGP come back.
        lab.unsilence()
        wait_for(router.route, 90, what="the VIP at the router again")
        check(agent.logged("closing the BGP session"), "the agent closed BGP on BFD Down")
    return scenario


# The agent killed with graceful restart negotiated (restart time far beyond any wait here):
# BGP ends without a NOTIFICATION, so the helper keeps the routes as stale, and BFD goes Down
# a detection time later. The agent sends C = 0 (its BFD shares the fate of its BGP).
GR_RESTART = 300


def start_gr_agent(lab, binary):
    peer = {"peer_ip": lab.site.router_v4, "peer_as": 65000, "local_ip": lab.site.host_v4,
            "first_connect_delay": "0s", "connect_retry": "2s", "idle_hold": "1s",
            "graceful_restart": {"enabled": True, "restart_time": f"{GR_RESTART}s"},
            "bfd": {"enabled": True, **TIMERS}}
    return Agent(lab, binary, agent_config(apps=[app("web", VIP)], peers=[peer]))


def lost_with_gr(router_class, how, kept):
    """The agent lost with graceful restart negotiated, `how`: "kill" (SIGKILL: the kernel
    closes the TCP session, the helper starts graceful restart, BFD Down follows) or "silence"
    (a host that died: no packet at all, so BFD Down comes while BGP is still Established).
    `kept`: the router still has the route 5 s after its BFD went Down (graceful restart
    through BFD Down); else it drops it within a few seconds."""
    def scenario(lab, binary):
        router = router_class(lab)
        agent = start_gr_agent(lab, binary)
        agent.wait_api()
        wait_settled(agent, router)
        if how == "kill":
            agent.kill()
        else:
            lab.silence()
        t0 = time.monotonic()
        wait_for(router.bfd_down, DOWN_LIMIT, interval=0.05, what="the router's BFD Down")
        down = time.monotonic() - t0
        if kept:
            time.sleep(5)
            check(router.route(), f"{how}: BFD Down after {down:.2f} s; the route is still there "
                                  f"{time.monotonic() - t0:.1f} s on (restart time {GR_RESTART} s)")
        else:
            wait_for(lambda: not router.route(), 5, interval=0.05,
                     what="the router dropping the VIP after its BFD Down")
            check(True, f"{how}: BFD Down after {down:.2f} s; the route went "
                        f"{time.monotonic() - t0:.2f} s on (restart time {GR_RESTART} s)")
    return scenario


class BirdGrBgp(BirdBgp):
    def __init__(self, lab):
        self.bird = lab.start_bird(bird_conf(extra="  bfd on;\n  graceful restart aware;\n") +
                                   BIRD_BFD % "")

    def bfd_down(self):
        return not self.bfd_up()


class FrrGrBgp(FrrBgp):
    """`check_cpf`: `neighbor X bfd check-control-plane-failure`, which makes bgpd read the
    peer's C bit during graceful restart."""

    check_cpf = False

    def __init__(self, lab):
        host = lab.site.host_v4
        cpf = f" neighbor {host} bfd check-control-plane-failure\n" if self.check_cpf else ""
        self.frr = lab.start_frr(frr_conf(extra=f" neighbor {host} bfd\n{cpf}"),
                                 daemons=("bgpd", "bfdd"))

    def bfd_down(self):
        peers = self.frr.json("show bfd peers json")
        return isinstance(peers, list) and bool(peers) and \
            all(p.get("status") != "up" for p in peers)


class FrrGrCpfBgp(FrrGrBgp):
    check_cpf = True


class BirdMultihopBgp(BirdBgp):
    multihop = True


class FrrMultihopBgp(FrrBgp):
    multihop = True


def agent_bird_no_bfd(lab, binary):
    router = BirdBgp(lab)
    agent = start_agent(lab, binary, False)
    wait_for(router.route, 60, what="the VIP at BIRD")
    check("bfd" not in agent.info(), "no BFD in /info when it is off")
    check(not router.bfd_up(), "no BFD session at BIRD")


SCENARIOS = {
    "bird_single_hop": service_against(BirdBfd),
    "bird_multi_hop": service_against(BirdBfd),
    "bird_single_hop_v6": service_against(BirdBfd, v6=True),
    "frr_multi_hop_v6": service_against(FrrBfd, v6=True),
    "frr_single_hop": service_against(FrrBfd),
    "frr_multi_hop": service_against(FrrBfd),
    "bird_handover": handover_against(BirdBfd),
    "frr_handover": handover_against(FrrBfd),
    "bird_handover_mh_v6": handover_against(BirdBfd, v6=True),
    "bird_handover_exec": handover_against(BirdBfd, command="reexec"),
    "frr_handover_exec": handover_against(FrrBfd, command="reexec"),
    "frr_handover_mh_v6": handover_against(FrrBfd, v6=True),
    "agent_bird_bfd": agent_against(BirdBgp),
    "agent_frr_bfd": agent_against(FrrBgp),
    "agent_bird_no_bfd": agent_bird_no_bfd,
    # What the routers do with the agent's C = 0 when it is lost under graceful restart.
    "agent_bird_gr_kill": lost_with_gr(BirdGrBgp, "kill", kept=False),
    "agent_bird_gr_silent": lost_with_gr(BirdGrBgp, "silence", kept=False),
    "agent_frr_gr_kill": lost_with_gr(FrrGrBgp, "kill", kept=True),
    "agent_frr_gr_silent": lost_with_gr(FrrGrBgp, "silence", kept=False),
    "agent_frr_gr_cpf_kill": lost_with_gr(FrrGrCpfBgp, "kill", kept=True),
    "agent_frr_gr_cpf_silent": lost_with_gr(FrrGrCpfBgp, "silence", kept=True),
    # The host is on the router's link, so the agent starts single-hop (bfd.mode auto) and
    # follows the router to port 4784.
    "agent_bird_multihop_bfd": agent_against(BirdMultihopBgp),
    "agent_frr_multihop_bfd": agent_against(FrrMultihopBgp),
}

if __name__ == "__main__":
    run_scenarios(SCENARIOS, lab_kw={"bird_multi_hop": {"hop": True},
                                     "frr_multi_hop": {"hop": True},
                                     "frr_multi_hop_v6": {"hop": True},
                                     "bird_handover_mh_v6": {"hop": True},
                                     "frr_handover_mh_v6": {"hop": True}})
