"""The main-job demo, narrated for a person: vipagent in a host namespace against a real BIRD 2
router in a router namespace, through up, down, up, a registration over HTTP and SIGTERM.
Every check prints PASS or FAIL; the lab is removed on every way out, Ctrl-C included.

Usage: demo.py VIPAGENT_BINARY [--fast]
scripts/demo builds the agent and runs this; CTest runs it with --fast as a lab test."""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab", "lib"))

VIP, VIP2 = "203.0.113.10/32", "203.0.113.20/32"
BIRD_CONF = """router id 192.0.2.1;
protocol device {}
protocol direct { ipv4; }
protocol kernel { ipv4 { export where proto = "agent"; }; }
protocol bgp agent {
  local 192.0.2.1 as 65000;
  neighbor 192.0.2.10 as 65001;
  passive on;
  error wait time 1,5;
  ipv4 { import all; export none; };
}
"""


class Narrator:
    def __init__(self, fast):
        self.fast = fast
        self.color = sys.stdout.isatty()
        self.passed = self.failed = 0
        self.step_no = 0
        self.t0 = time.monotonic()

    def _c(self, code, text):
        return f"\033[{code}m{text}\033[0m" if self.color else text

    def step(self, title, *lines):
        if self.step_no and not self.fast:
            time.sleep(2.5)
        self.step_no += 1
        print(f"\n{self._c('1', f'[{self.step_no}] {title}')}  "
              f"{self._c('2', f'(t+{time.monotonic() - self.t0:.0f}s)')}", flush=True)
        for line in lines:
            print(f"    {line}", flush=True)

    def say(self, text):
        print(f"    {text}", flush=True)

    def show(self, title, text):
        """A tool's own output, indented under the command that made it."""
        print(f"    {self._c('36', '$ ' + title)}", flush=True)
        for line in text.rstrip("\n").splitlines() or ["(nothing)"]:
            print(f"      {line}", flush=True)

    def ok(self, what):
        self.passed += 1
        print(f"    {self._c('32', 'PASS')}  {what}", flush=True)

    def fail(self, what):
        self.failed += 1
        print(f"    {self._c('31', 'FAIL')}  {what}", flush=True)

    def expect(self, cond, what):
        (self.ok if cond else self.fail)(what)
        if not cond:
            raise DemoFailed(what)


class DemoFailed(Exception):
    pass


def needs():
    """What the demo cannot run without, as sentences; empty when all is there."""
    missing = []
    if not sys.platform.startswith("linux"):
        missing.append("Linux (network namespaces, ip and iptables)")
    elif os.geteuid() != 0:
        missing.append("root: it creates network namespaces and runs a BGP router "
                       "(try: sudo bash scripts/demo)")
    for tool in ("ip", "iptables", "bird", "birdc", "curl", "ss"):
        if shutil.which(tool) is None:
            missing.append(f"the tool {tool} (bash scripts/setup installs it)")
    return missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--fast", action="store_true", help="no pauses between the steps")
    args = ap.parse_args()
    missing = needs()
    if missing:
        for m in missing:
            print(f"demo: needs {m}", file=sys.stderr)
        return 1
    if not os.access(args.binary, os.X_OK):
        print(f"demo: no vipagent binary at {args.binary} (scripts/demo builds it)",
              file=sys.stderr)
        return 1

    from netlab import (HOST_V4, ROUTER_V4, Agent, Lab, Service, lo_lines, nat_rules, on_lo,
                        on_signal, wait_for)

    n = Narrator(args.fast or bool(os.environ.get("VIPAGENT_DEMO_FAST")))

    lab = Lab("demo")

    def interrupted(signum, frame):
        print(f"\n    interrupted: removing the lab (namespaces {lab.name}-*, BIRD, the agent, "
              "the service)", flush=True)
        on_signal(signum, frame)  # tears every lab down, then exits 128+signum

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, interrupted)

    def birdc(command):
        """BIRD's own answer to one command, shown as the person would see it."""
        n.show(f"birdc {command}", bird.cmd(command, check=False).stdout)

    def until(pred, timeout, what):
        try:
            return wait_for(pred, timeout, interval=0.2, what=what)
        except TimeoutError:
            return None

    print("vipagent demo: an anycast VIP announced to a real BGP router while its service is "
          "healthy.\nEverything runs in two network namespaces that are removed at the end; "
          "the machine's own\nnetwork is not touched. Ctrl-C stops the demo and cleans up.")
    agent = None
    with lab:
        try:
            n.step("The lab",
                   f"router namespace {lab.router_ns}: {ROUTER_V4}/24, BIRD 2 in AS 65000",
                   f"host namespace   {lab.host_ns}: {HOST_V4}/24, default route via {ROUTER_V4}",
                   "joined by a veth pair; vipagent will run on the host side")
            bird = lab.start_bird(BIRD_CONF)
            n.show(f"birdc show protocols agent   (in {lab.router_ns})",
                   bird.cmd("show protocols agent", check=False).stdout)

            n.step("A small demo service on the host: HTTP on TCP port 8080")
            service = Service(lab, 8080, http_text="hello from the demo service behind the VIP\n")
            service.start()
            n.ok("the service holds TCP port 8080")

            with open(os.path.join(ROOT, "examples", "demo.yaml")) as f:
                conf = f.read()
            n.step("vipagent with examples/demo.yaml",
                   'peer_ip and local_ip are empty: the agent finds the default gateway '
                   f'({ROUTER_V4}) and its own address ({HOST_V4}) by itself.',
                   f"app web: VIP {VIP}, monitor port:tcp:8080, NAT tcp:80:8080, "
                   "communities 65001:100 + 65001:200")
            agent = Agent(lab, args.binary, conf)
            n.say(f"$ vipagent -config demo.yaml -logtostderr -v=2   (in {lab.host_ns}; log: "
                  f"{agent.log_path})")
            until(lambda: agent.logged("Starting http server"), 15, "the control API")
            n.expect(agent.running(), "vipagent is running")

            n.step("The BGP session comes up",
                   "The agent connects 5-9 s after its first announcement; BIRD waits for it.")
            last = None
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline:
                state = bird.session()["info"]
                if state != last:
                    n.say(f"BIRD: {state or '(starting)'}")
                    last = state
                if state == "Established":
                    break
                time.sleep(0.3)
            n.expect(last == "Established", "BIRD's session with the agent is Established")
            birdc("show protocols agent")

            n.step("The host: the VIP on lo with its label, and the DNAT rule")
            until(lambda: on_lo(lab, VIP, "lo:web"), 10, "VIP on lo")
            n.show("ip -o addr show dev lo", "\n".join(
                re.sub(r"\\\s+valid_lft.*", "", l) for l in lo_lines(lab)))
            n.expect(on_lo(lab, VIP, "lo:web"), f"{VIP} is on lo with the label lo:web")
            n.show("iptables -t nat -S PREROUTING", "\n".join(nat_rules(lab)))
            n.expect(any("203.0.113.10/32" in r and f"--to-destination {HOST_V4}:8080" in r
                         for r in nat_rules(lab)),
                     f"DNAT {VIP.split('/')[0]}:80 -> {HOST_V4}:8080 (the discovered address)")

            n.step("The router: the route with its communities (BIRD's own output)")
            route = until(lambda: bird.route(VIP), 10, "route at BIRD")
            birdc(f"show route {VIP} all")
            n.expect(route is not None and route.get("community") == "(65001,100) (65001,200)",
                     "BIRD holds the VIP with communities (65001,100) (65001,200)")
            n.expect(route.get("next_hop") == HOST_V4, f"next hop {HOST_V4}")
            out = until(lambda: lab.router(["curl", "-sS", "--max-time", "3",
                                            "http://203.0.113.10/"], check=False).stdout, 10,
                        "HTTP through the VIP")
            n.show(f"curl http://203.0.113.10/   (from {lab.router_ns})", out or "(no answer)")
            n.expect(bool(out) and "hello" in out,
                     "the router reaches the service through the VIP")

            n.step('The agent\'s own view: "/info" summarised')
            doc = agent.info() or {}
            n.say(f"$ curl http://127.0.0.1:9180/info   ({len(json.dumps(doc))} bytes of JSON)")
            for line in summarise(doc):
                n.say("  " + line)
            n.expect(doc.get("state", {}).get("session_state") == 6,
                     "/info: session_state 6 (Established)")

            n.step("The service stops: the port monitor fails, the route is withdrawn")
            service.stop()
            gone = until(lambda: bird.route(VIP) is None, 10, "withdrawal")
            birdc(f"show route {VIP}")
            n.expect(gone is not None, "BIRD no longer holds the VIP")
            n.expect(on_lo(lab, VIP, "lo:web"),
                     "the VIP stays on lo until the cleanup timer (5m) runs out")

            n.step("The service is back: the route is back")
            service.start()
            route = until(lambda: bird.route(VIP), 10, "route back")
            birdc(f"show route {VIP}")
            n.expect(route is not None, "BIRD holds the VIP again")
            n.expect(len([r for r in nat_rules(lab) if "203.0.113.10/32" in r]) == 1,
                     "still exactly one DNAT rule")

            n.step("A second app registered over HTTP")
            query = (f"/register?name=api&vip={VIP2}&monitor=port:tcp:8080&nat=tcp:443:8080"
                     "&vip_communities=65001:300")
            n.say(f"$ curl 'http://127.0.0.1:9180{query}'")
            status, body = agent.api(query)
            n.expect(status == 200, f"HTTP {status}")
            route = until(lambda: bird.route(VIP2), 10, "second route")
            birdc(f"show route {VIP2} all")
            n.expect(route is not None and route.get("community") == "(65001,100) (65001,300)",
                     "BIRD holds the second VIP with communities (65001,100) (65001,300)")
            n.expect(on_lo(lab, VIP2, "lo:api"), f"{VIP2} is on lo with the label lo:api")

            n.step("SIGTERM: the agent ends its session and removes every trace")
            n.say(f"$ kill -TERM {agent.proc.pid}")
            rc = agent.terminate()
            n.expect(rc == 0, f"vipagent exited with status {rc}")
            n.expect(agent.logged("Shutting down all open bgp sessions"),
                     'logged "Shutting down all open bgp sessions"')
            until(lambda: bird.session()["info"] != "Established", 10, "session down")
            n.show("birdc show protocols all agent   (first lines)",
                   "\n".join(bird.protocol("agent").splitlines()[:5]))
            n.expect(bird.session()["info"] != "Established", "the router's session is down")
            n.expect(bird.route(VIP) is None and bird.route(VIP2) is None,
                     "the router holds neither VIP")
            n.show("ip -o addr show dev lo", "\n".join(
                re.sub(r"\\\s+valid_lft.*", "", l) for l in lo_lines(lab)))
            n.expect(not any("203.0.113." in l for l in lo_lines(lab)), "no VIP left on lo")
            n.show("iptables -t nat -S PREROUTING", "\n".join(nat_rules(lab)))
            n.expect(nat_rules(lab) == [], "no NAT rule left")
        except Exception as e:  # a failed check, or a tool that did not answer
            if not isinstance(e, DemoFailed):
                n.fail(f"unexpected error: {e!r}")
            lab.failures.append(str(e))  # the lab directory and the agent's log are kept
            if agent is not None:
                print("\n    last lines of the agent's log:")
                for line in agent.log().splitlines()[-25:]:
                    print(f"      {line}")
        print(f"\nRemoving the lab: namespaces {lab.router_ns} and {lab.host_ns}, BIRD, "
              "the service, the agent.")
    print(f"demo: {n.passed} passed, {n.failed} failed "
          f"({time.monotonic() - n.t0:.0f}s)")
    return 0 if n.failed == 0 else 1


def summarise(doc):
    if not doc:
        return ["null: the speaker has no record of the peer"]
    conf, state = doc.get("conf", {}), doc.get("state", {})
    timers = doc.get("timers", {}).get("state", {})
    names = {1: "Idle", 2: "Connect", 3: "Active", 4: "OpenSent", 5: "OpenConfirm",
             6: "Established"}
    msgs = state.get("messages", {})
    fams = [f"afi {a['config']['family'].get('afi')}/safi {a['config']['family'].get('safi')}"
            for a in doc.get("afi_safis", [])]
    up = timers.get("uptime", {}).get("seconds")
    return [
        f"peer {conf.get('neighbor_address')} AS {conf.get('peer_as')}, "
        f"local AS {conf.get('local_as')}",
        f"session {names.get(state.get('session_state'), state.get('session_state'))}, "
        f"peer router id {state.get('router_id')}, "
        f"up since {time.strftime('%H:%M:%S', time.localtime(up)) if up else '-'}",
        f"TCP local address {doc.get('transport', {}).get('local_address')}, "
        f"hold time {timers.get('negotiated_hold_time')}s, "
        f"keepalive {timers.get('keepalive_interval')}s",
        f"messages sent {msgs.get('sent', {}).get('total', 0)}, "
        f"received {msgs.get('received', {}).get('total', 0)}; families: {', '.join(fams)}",
    ]


if __name__ == "__main__":
    sys.exit(main())
