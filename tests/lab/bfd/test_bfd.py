"""The agent's BFD service against real BFD implementations in a lab: both sides come Up at
the negotiated 300 ms x 3, the router takes the session Down when the host goes silent, and
the service notices the router going away. Usage: test_bfd.py LAB_BFD_BINARY SCENARIO"""

import json
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from lab import HOST_V4, ROUTER_V4, Lab, wait_for  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else ""
# Well inside the 90 s default hold time, far above the 0.9 s detection time.
DOWN_LIMIT = 10


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


class Driver:
    """The lab BFD program in the host namespace, one command and one answer at a time."""

    def __init__(self, lab):
        self.proc = lab.popen_host([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=open(lab.path("driver.log"), "w"), text=True, bufsize=1)

    def cmd(self, line, timeout=10):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no answer to {line!r}")
        return self.proc.stdout.readline().strip()

    def add(self, peer, local, multihop):
        answer = self.cmd(f"add {peer} {local} {'multi' if multihop else 'single'} 300 300 3")
        check(answer.startswith("ok "), f"session added: {answer}")
        return answer.split()[1]

    def show(self, sid):
        return json.loads(self.cmd(f"show {sid}"))

    def downs(self):
        return json.loads(self.cmd("downs"))["downs"]


def silence(lab):
    """The host drops everything on its link, both ways: no FIN, no RST, no BFD."""
    rules = (f"table inet silent {{\n"
             f"  chain in {{ type filter hook input priority -300; iifname \"{lab.host_if}\" drop; }}\n"
             f"  chain out {{ type filter hook output priority -300; oifname \"{lab.host_if}\" drop; }}\n"
             "}\n")
    lab.host(["nft", "-f", lab.write("silent.nft", rules)])


def unsilence(lab):
    lab.host(["nft", "delete", "table", "inet", "silent"])


class BirdBfd:
    """BIRD 2's protocol bfd with a configured neighbour (no BGP needed for the session)."""

    def __init__(self, lab, peer, local, multihop):
        self.lab = lab
        self.bird = lab.start_bird(f"""
router id 192.0.2.1;
protocol device {{}}
protocol bfd bfd1 {{
  interface "*" {{ min rx interval 300 ms; min tx interval 300 ms; multiplier 3; }};
  multihop {{ min rx interval 300 ms; min tx interval 300 ms; multiplier 3; }};
  neighbor {peer} local {local} multihop {'on' if multihop else 'off'};
}}
""")
        self.pidfile = lab.path("bird.pid")

    def session(self):
        """(state, interval s, timeout s) of the one session, or None."""
        for line in self.bird.cmd("show bfd sessions", check=False).stdout.splitlines():
            f = line.split()
            if len(f) >= 6 and f[0] in (HOST_V4,):
                return f[2], float(f[-2]), float(f[-1])
        return None

    def up(self):
        s = self.session()
        return s and s[0] == "Up" and s[1] == 0.3

    def down(self):
        s = self.session()
        return s and s[0] != "Up"

    def kill(self):
        with open(self.pidfile) as f:
            os.kill(int(f.read().strip()), 9)


def run_scenario(lab, router_class, multihop):
    router = router_class(lab, HOST_V4, ROUTER_V4, multihop)
    d = Driver(lab)
    sid = d.add(ROUTER_V4, HOST_V4, multihop)
    up = wait_for(lambda: d.show(sid)["state"] == "up" and not d.show(sid)["poll"] and router.up(),
                  20, what="both sides Up")
    check(up, "both sides Up")
    s = d.show(sid)
    check(s["tx_us"] == 300000 and s["rx_us"] == 300000 and s["detect_us"] == 900000,
          f"negotiated 300 ms x 3 at the host: {s}")
    check(s["remote_discriminator"] != 0, "the router's discriminator is known")
    check(49152 <= s["source_port"] <= 65535, f"source port {s['source_port']} in 49152-65535")

    silence(lab)
    t0 = time.monotonic()
    wait_for(router.down, DOWN_LIMIT, interval=0.05, what="the router's session Down")
    took = time.monotonic() - t0
    check(took < DOWN_LIMIT, f"the router took the silent host's session Down in {took:.2f} s")
    unsilence(lab)
    wait_for(lambda: d.show(sid)["state"] == "up" and router.up(), 20, what="Up again")
    check(True, "both sides Up again after the silence")

    before = len(d.downs())
    router.kill()
    t0 = time.monotonic()
    downs = wait_for(lambda: d.downs()[before:], DOWN_LIMIT, interval=0.05,
                     what="the service noticing the router gone")
    took = time.monotonic() - t0
    check(downs[0]["diagnostic"] == "control_detection_time_expired" and not downs[0]["admin_down"],
          f"the router's end noticed in {took:.2f} s: {downs[0]}")
    check(d.show(sid)["state"] == "down", "the session is Down")
    check(d.cmd("quit") == "ok", "driver quits")


SCENARIOS = {
    "bird_single_hop": (BirdBfd, False),
}


def main():
    scenario = sys.argv[2]
    router_class, multihop = SCENARIOS[scenario]
    name = f"bf{list(SCENARIOS).index(scenario)}{os.getpid() % 100000}"
    with Lab(name) as lab:
        try:
            run_scenario(lab, router_class, multihop)
        except BaseException:
            for f in ("driver.log", "bird.log", "frr/frr.log"):
                p = lab.path(f)
                if os.path.exists(p):
                    print(f"---- {f}", file=sys.stderr)
                    print(open(p).read()[-6000:], file=sys.stderr)
            raise
    print(f"PASS {scenario}")


if __name__ == "__main__":
    main()
