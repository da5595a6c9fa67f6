"""The BGP session's guards against real routers: TCP-MD5 (right and wrong password) with BIRD
and FRR, GTSM refusing a peer whose packets arrive with TTL 1 (and taking one that sends 255),
and max_prefixes ending the session with Cease 6/1 and retrying it.

    guard_test.py AGENT_BINARY SCENARIO

Each scenario runs in its own lab (router namespace, host namespace, veth pair) and starts the
agent with a fresh configuration for every case, so each case starts from its first connect.
Exit 77 without root."""

import ipaddress
import json
import os
import subprocess
import sys

from netlab import HOST_V4, ROUTER_V4, Lab, wait_for

VIP = "10.77.0.1/32"
API = "127.0.0.1:9181"
PASSWORD = "lab-s3cret-21"


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


def stays_false(pred, seconds, step=0.5):
    """True when pred() never holds during `seconds`."""
    try:
        wait_for(pred, seconds, interval=step)
    except TimeoutError:
        return True
    return False


class Agent:
    """The agent in the host namespace with one peer and one app; its log in the lab dir."""

    def __init__(self, lab, binary, name, peer_settings):
        self.lab, self.name = lab, name
        conf = ("agent:\n"
                f"  listen_addr: {API}\n"
                f"  state_dir: {lab.path('state')}\n"
                "  monitor_interval: 1s\n"
                "bgp:\n"
                "  local_as: 65001\n"
                "  peer_as: 65000\n"
                f"  peer_ip: {ROUTER_V4}\n"
                f"  local_ip: {HOST_V4}\n"
                + "".join(f"  {k}: {v}\n" for k, v in peer_settings.items()) +
                "apps:\n"
                f"  - name: web\n    vip: {VIP}\n")
        path = lab.write(f"{name}.yaml", conf)
        self.log_path = lab.path(f"{name}.log")
        self.proc = lab.popen_host([binary, "-config", path, "-logtostderr", "-v=2"],
                                   stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)

    def info(self):
        out = self.lab.host(["curl", "-s", "-m", "5", f"http://{API}/info"], check=False).stdout
        try:
            return json.loads(out) if out.strip() else None
        except ValueError:
            return None

    def accepted(self):
        doc = self.info() or {}
        for fam in doc.get("afi_safis", []):
            if fam.get("state", {}).get("family", {}).get("afi") == 1:
                return fam["state"].get("accepted", 0)
        return 0


BIRD = """router id 192.0.2.1;
protocol device {{}}
protocol direct {{ ipv4; }}
{static}
protocol bgp agent {{
  local 192.0.2.1 as 65000;
  neighbor 192.0.2.10 as 65001;
  ipv4 {{ import all; export {export}; }};
  passive on;
  error wait time 1,5;
{extra}}}
"""


def bird_conf(extra="", routes=0):
    static = ""
    export = "none"
    if routes:
        # Consecutive /24s from 11.0.0.0 (a blackhole at BIRD; nothing is installed).
        first = int(ipaddress.IPv4Address("11.0.0.0"))
        static = ("protocol static many {\n  ipv4;\n" +
                  "".join(f"  route {ipaddress.IPv4Address(first + (i << 8))}/24 blackhole;\n"
                          for i in range(routes)) + "}\n")
        export = 'where proto = "many"'
    return BIRD.format(static=static, export=export, extra=extra)


def frr_conf(extra=""):
    n = HOST_V4
    return ("hostname lab\n"
            "router bgp 65000\n"
            f" bgp router-id {ROUTER_V4}\n"
            " no bgp ebgp-requires-policy\n"
            " no bgp default ipv4-unicast\n"
            f" neighbor {n} remote-as 65001\n"
            f" neighbor {n} passive\n"
            f"{extra}"
            " address-family ipv4 unicast\n"
            f"  neighbor {n} activate\n"
            f"  neighbor {n} route-map NONE out\n"
            " exit-address-family\n"
            "route-map NONE deny 10\n")


def start_router(lab, kind, extra):
    if kind == "bird":
        r = lab.start_bird(bird_conf(extra))
        return r, lambda: r.established("agent"), lambda: r.route(VIP)
    r = lab.start_frr(frr_conf(extra))
    return r, lambda: r.established(HOST_V4), lambda: r.route(VIP)


# ---- TCP-MD5 ----

def md5(lab, binary, kind):
    extra = f'  password "{PASSWORD}";\n' if kind == "bird" else \
        f" neighbor {HOST_V4} password {PASSWORD}\n"
    _, established, route = start_router(lab, kind, extra)
    for case, key in (("wrong", "not-the-password"), ("right", PASSWORD)):
        pw = lab.write(f"{case}.pw", key + "\n", mode=0o600)
        agent = Agent(lab, binary, f"agent-{case}", {"password_file": pw})
        if case == "wrong":
            wait_for(lambda: "Connect timed out" in agent.log(), 30, what="the timeout warning")
            text = agent.log()
            line = next(l for l in text.splitlines() if "Connect timed out" in l)
            check("TCP-MD5 password differs" in line, f"the warning names the cause: {line}")
            check(not established(), f"{kind}: no session with a wrong password")
            check(route() is None, f"{kind}: no route with a wrong password")
        else:
            wait_for(established, 40, what=f"{kind} session")
            wait_for(route, 20, what=f"{VIP} at {kind}")
            check(True, f"{kind}: session and {VIP} with the right password")
            text = agent.log()
            check("Connect timed out" not in text, "no timeout warning with the right password")
        check(key not in text and PASSWORD not in text, f"{case}: the log holds no password")
        agent.stop()


# ---- GTSM ----

def gtsm(lab, binary, kind, peer_sends_255):
    if kind == "bird":
        extra = "  ttl security on;\n" if peer_sends_255 else ""
    else:
        extra = f" neighbor {HOST_V4} ttl-security hops 1\n" if peer_sends_255 else ""
    _, established, route = start_router(lab, kind, extra)
    agent = Agent(lab, binary, "agent", {"ttl_security": "true"})
    if peer_sends_255:
        wait_for(established, 40, what=f"{kind} session with ttl-security")
        wait_for(route, 20, what=f"{VIP} at {kind}")
        check(True, f"{kind} sending 255: session and {VIP}")
        ttl = (agent.info() or {}).get("ttl_security")
        check(ttl == {"config": {"enabled": True, "ttl_min": 255}}, f"/info shows GTSM: {ttl}")
    else:
        # The first connect comes 5-9 s after the start; watch well past it.
        check(stays_false(established, 30), f"{kind} sending TTL 1: no session in 30 s")
        check(route() is None, f"{kind} sending TTL 1: no route")
        doc = agent.info() or {}
        check(doc.get("state", {}).get("session_state", 0) < 6,
              f"the agent's session is not up: {doc.get('state', {}).get('session_state')}")
    agent.stop()


# ---- max_prefixes ----

def max_prefixes(lab, binary):
    limit = 1000
    bird = lab.start_bird(bird_conf(routes=limit))
    agent = Agent(lab, binary, "agent", {"max_prefixes": limit})
    wait_for(lambda: bird.established("agent"), 40, what="BIRD session")
    wait_for(lambda: agent.accepted() == limit, 20, what=f"{limit} routes at the agent")
    check(True, f"{limit} routes held at a limit of {limit}, session up")
    # One more route: the session ends with Cease 6/1, and is tried again (and ends again).
    lab.write("bird.conf", bird_conf(routes=limit + 1))
    bird.cmd("configure")
    wait_for(lambda: agent.log().count("Peer exceeded its prefix limit") >= 2, 60,
             what="the limit reached twice (the session retried)")
    sent = [l for l in agent.log().splitlines() if "sent notification" in l]
    check(sent and all('Code="6/1 (cease)"' in l for l in sent), f"the agent sent Cease 6/1: {sent}")
    wait_for(lambda: "Maximum number of prefixes reached" in bird.protocol("agent"), 10,
             what="BIRD's last error")
    check(True, "BIRD received Maximum number of prefixes reached")
    agent.stop()


SCENARIOS = {
    "md5_bird": lambda lab, b: md5(lab, b, "bird"),
    "md5_frr": lambda lab, b: md5(lab, b, "frr"),
    "gtsm_bird_ttl1": lambda lab, b: gtsm(lab, b, "bird", False),
    "gtsm_bird_255": lambda lab, b: gtsm(lab, b, "bird", True),
    "gtsm_frr_ttl1": lambda lab, b: gtsm(lab, b, "frr", False),
    "gtsm_frr_255": lambda lab, b: gtsm(lab, b, "frr", True),
    "max_prefixes": max_prefixes,
}


def main():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(77)
    binary, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    # Lab names: at most 11 characters, unique per run.
    name = f"g{list(SCENARIOS).index(scenario)}p{os.getpid()}"[:11]
    with Lab(name) as lab:
        try:
            SCENARIOS[scenario](lab, binary)
        except BaseException:
            for f in sorted(os.listdir(lab.dir)):
                if f.endswith(".log"):
                    with open(lab.path(f), errors="replace") as fh:
                        print(f"---- {f} (tail)\n{fh.read()[-3000:]}", file=sys.stderr)
            raise
    print(f"PASS {scenario}")


if __name__ == "__main__":
    main()
