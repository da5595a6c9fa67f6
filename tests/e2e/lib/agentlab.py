"""The built vipagent binary in a lab's host namespace (tests/lab/lib/lab.py builds the lab):
its configuration file, its log, its control API reached with curl inside the namespace, the
host state it owns there (loopback addresses, NAT rules), small services whose ports the
agent's monitors watch, and router configurations that fit the lab's fixed addresses.

    with Lab("ve2reg") as lab:
        bird = lab.start_bird(bird_conf(local_as=65000, agent_as=65001))
        agent = Agent(lab, BINARY, agent_conf(apps=...))
        wait_for(lambda: bird.route("10.77.0.1/32"), 30, what="route at BIRD")
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

from lab import HOST_V4, HOST_V6, ROUTER_V4, ROUTER_V6, wait_for  # noqa: F401

API_PORT = 9180


def check(cond, what):
    """An assertion that says what held, so a run reads as a list of checked facts."""
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


def yaml_list(items, indent):
    pad = " " * indent
    return "".join(f"{pad}- {json.dumps(i)}\n" for i in items)


def app_yaml(name, vip, monitors=(), nats=(), communities=()):
    """One element of the "apps" list; texts are written as JSON strings, which YAML reads."""
    out = f"  - name: {json.dumps(name)}\n    vip: {json.dumps(vip)}\n"
    if communities:
        out += "    vip_config:\n      bgp_communities:\n" + yaml_list(communities, 8)
    if monitors:
        out += "    monitors:\n" + yaml_list(monitors, 6)
    if nats:
        out += "    nats:\n" + yaml_list(nats, 6)
    return out


def agent_conf(local_as=65001, peer_as=65000, peer_ip=ROUTER_V4, local_ip=HOST_V4,
               communities=("65001:100",), apps=(), monitor_interval="1s", cleanup_timer="60s",
               extra_agent=""):
    """A complete configuration file. peer_ip/local_ip "" leave discovery to the agent."""
    text = ("agent:\n"
            f"  listen_addr: 127.0.0.1:{API_PORT}\n"
            f"  monitor_interval: {monitor_interval}\n"
            f"  cleanup_timer: {cleanup_timer}\n"
            f"{extra_agent}"
            "bgp:\n"
            f"  local_as: {local_as}\n"
            f"  peer_as: {peer_as}\n"
            f"  peer_ip: {json.dumps(peer_ip)}\n"
            f"  local_ip: {json.dumps(local_ip)}\n")
    if communities:
        text += "  communities:\n" + yaml_list(communities, 4)
    text += "apps:\n" + "".join(apps) if apps else "apps: []\n"
    return text


class Agent:
    """vipagent -config FILE -logtostderr -v=N in the host namespace, its output in agent.log."""

    def __init__(self, lab, binary, conf_text, env=None, verbosity=2, name="agent"):
        self.lab = lab
        self.conf = lab.write(f"{name}.yaml", conf_text)
        self.log_path = lab.path(f"{name}.log")
        self._log = open(self.log_path, "w")
        self.proc = lab.popen_host([binary, "-config", self.conf, "-logtostderr",
                                    f"-v={verbosity}"], env=env, stdout=self._log,
                                   stderr=subprocess.STDOUT)

    # ---- the process ----
    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def logged(self, text):
        return text in self.log()

    def wait_log(self, text, timeout):
        return wait_for(lambda: self.logged(text), timeout, what=f"agent log line {text!r}")

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        # `ip netns exec` execs the agent, so the child's PID is the agent's.
        os.kill(self.proc.pid, sig)

    def terminate(self, timeout=30):
        """SIGTERM and the exit status, waiting at most `timeout` seconds."""
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running {timeout}s after SIGTERM")

    # ---- the control API ----
    def api(self, path_and_query, method="GET"):
        """(status, body) of one request to the control API, through curl in the host
        namespace."""
        out = self.lab.host(["curl", "-sS", "-g", "--max-time", "10", "-X", method,
                             "-w", "\n%{http_code}", f"http://127.0.0.1:{API_PORT}{path_and_query}"],
                            check=False).stdout
        body, _, code = out.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body

    def info(self):
        """The "/info" document decoded; None for the JSON null."""
        status, body = self.api("/info")
        if status != 200:
            raise AssertionError(f"/info answered {status}: {body!r}")
        return json.loads(body)

    def session_state(self):
        try:
            doc = self.info()
        except (AssertionError, json.JSONDecodeError):
            return None
        return ((doc or {}).get("state") or {}).get("session_state")

    def established(self):
        return self.session_state() == 6

    def wait_api(self, timeout=15):
        wait_for(lambda: self.api("/info")[0] == 200, timeout, what="the control API")


# ---- host state in the host namespace ----
def lo_lines(lab):
    """`ip -o addr show dev lo`, one line per address."""
    return lab.host(["ip", "-o", "addr", "show", "dev", "lo"]).stdout.splitlines()


def on_lo(lab, prefix, label=None):
    for line in lo_lines(lab):
        if re.search(rf"\binet6? {re.escape(prefix)} ", line):
            return label is None or re.search(rf"\s{re.escape(label)}(\\|\s|$)", line) is not None
    return False


def nat_rules(lab):
    """The rules of the nat table's PREROUTING chain, as `iptables -S` prints them."""
    out = lab.host(["iptables", "-t", "nat", "-S", "PREROUTING"]).stdout
    return [line for line in out.splitlines() if line.startswith("-A ")]


def dnat_rules(lab, vip_address):
    return [r for r in nat_rules(lab) if f"-d {vip_address}/" in r and "DNAT" in r]


class Service:
    """A process that holds a TCP (and optionally answers HTTP) or UDP port in the host
    namespace, so the agent's port monitor passes while it runs."""

    def __init__(self, lab, port, proto="tcp", http_text=None):
        self.lab, self.port, self.proto, self.http_text = lab, port, proto, http_text
        self.proc = None

    def start(self):
        if self.http_text is not None:
            root = self.lab.path(f"www{self.port}")
            os.makedirs(root, exist_ok=True)
            with open(os.path.join(root, "index.html"), "w") as f:
                f.write(self.http_text)
            cmd = [sys.executable, "-m", "http.server", str(self.port), "--bind", "0.0.0.0",
                   "--directory", root]
        else:
            kind = "SOCK_STREAM" if self.proto == "tcp" else "SOCK_DGRAM"
            listen = "s.listen()" if self.proto == "tcp" else "pass"
            code = (f"import socket,time\ns=socket.socket(socket.AF_INET6, socket.{kind})\n"
                    "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                    f"s.bind(('::', {self.port}))\n{listen}\ntime.sleep(3600)\n")
            cmd = [sys.executable, "-c", code]
        self.proc = self.lab.popen_host(cmd, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        flag = "-ltnH" if self.proto == "tcp" else "-lunH"
        wait_for(lambda: self.lab.host(["ss", flag, f"sport = :{self.port}"]).stdout.strip(),
                 10, what=f"{self.proto} port {self.port} held")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(5)
        self.proc = None


# ---- routers that fit the lab ----
def bird_conf(local_as=65000, agent_as=65001, ipv6=False, kernel=False, extra=""):
    """BIRD 2 waiting for the agent (passive), importing everything it sends, exporting
    nothing to it. `kernel` also installs the received routes in the router namespace's
    table, so traffic for a VIP reaches the host."""
    if ipv6:
        session = (f"  local {ROUTER_V6} as {local_as};\n  neighbor {HOST_V6} as {agent_as};\n"
                   "  ipv6 { import all; export none; };\n")
    else:
        session = (f"  local {ROUTER_V4} as {local_as};\n  neighbor {HOST_V4} as {agent_as};\n"
                   "  ipv4 { import all; export none; };\n")
    kern = ("protocol kernel { ipv4 { export where proto = \"agent\"; }; }\n" if kernel else "")
    return (f"router id {ROUTER_V4};\n"
            "protocol device {}\n"
            "protocol direct { ipv4; ipv6; }\n"
            f"{kern}"
            "protocol bgp agent {\n"
            f"{session}"
            "  passive on;\n"
            "  error wait time 1,5;\n"
            f"{extra}"
            "}\n")


def bird_session(bird):
    """BIRD's protocol "agent" as `show protocols` lists it: {"state": "up", "since":
    "06:26:41.961", "info": "Established"}; empty texts while BIRD does not answer."""
    for line in bird.cmd("show protocols agent", check=False).stdout.splitlines():
        parts = line.split(None, 5)
        if len(parts) >= 5 and parts[0] == "agent":
            info = parts[5].split() if len(parts) > 5 else []
            return {"state": parts[3], "since": parts[4], "info": info[0] if info else ""}
    return {"state": "", "since": "", "info": ""}


def frr_conf(local_as=65000, agent_as=65001, neighbor=HOST_V4, afi="ipv4"):
    """FRR bgpd waiting for the agent, accepting its routes, sending it none."""
    return (f"hostname ve2r\n"
            f"router bgp {local_as}\n"
            f" bgp router-id {ROUTER_V4}\n"
            " no bgp ebgp-requires-policy\n"
            " no bgp default ipv4-unicast\n"
            f" neighbor {neighbor} remote-as {agent_as}\n"
            f" neighbor {neighbor} passive\n"
            f" address-family {afi} unicast\n"
            f"  neighbor {neighbor} activate\n"
            f"  neighbor {neighbor} route-map NONE out\n"
            " exit-address-family\n"
            "route-map NONE deny 10\n")


def exabgp_neighbor(agent_as, local_as=65000, families="ipv4 unicast;"):
    return (f"neighbor {HOST_V4} {{\n"
            f"  router-id {ROUTER_V4};\n"
            f"  local-address {ROUTER_V4};\n"
            f"  local-as {local_as};\n"
            f"  peer-as {agent_as};\n"
            "  passive true;\n"
            "  listen 179;\n"
            f"  family {{ {families} }}\n"
            f"  api {{ processes [ collector ]; receive {{ packets; parsed; open; update; "
            "notification; }} }}\n"
            "}\n")


# ---- running a scenario ----
_OWNED = re.compile(r"^((?:ve2|vdm)[a-z0-9]{3})([0-9a-z]{5})-[rh]$")


def unique_lab_name(stem):
    """A lab name for this process: `stem` (our prefix and a 3-character code) and the PID in
    base 36. The same test run from several worktrees at once then never shares (and never
    tears down) another run's namespaces. Namespaces of earlier runs whose process is gone
    (killed by a time-out, say) are removed first."""
    assert re.fullmatch(r"(ve2|vdm)[a-z0-9]{3}", stem), stem
    for ns in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        m = _OWNED.match(ns)
        if not m:
            continue
        try:
            os.kill(int(m.group(2), 36), 0)
            continue  # its run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    digits, pid = "", os.getpid()
    while pid:
        pid, d = divmod(pid, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
    return stem + digits.rjust(5, "0")


def run_scenarios(scenarios, lab_prefix="ve2"):
    """main() of a test file: argv is BINARY SCENARIO; exit 77 (skipped) without root."""
    from lab import Lab
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(77)
    binary, scenario = sys.argv[1], sys.argv[2]
    fn = scenarios[scenario]
    name = unique_lab_name(lab_prefix + scenario.replace("_", "")[:3])
    started = time.monotonic()
    with Lab(name) as lab:
        try:
            fn(lab, binary)
        except BaseException:
            dump_diagnostics(lab)
            raise
    print(f"PASS {scenario} ({time.monotonic() - started:.0f}s)")


def dump_diagnostics(lab):
    for f in sorted(os.listdir(lab.dir)):
        if f.startswith("agent") and f.endswith(".log"):
            # The speaker's key=value lines are few and tell the session's story; the
            # agent's own lines at -v=2 are many, so only their tail is shown.
            with open(lab.path(f), errors="replace") as fh:
                lines = fh.read().splitlines()
            speaker = [l for l in lines if l.startswith("time=")]
            print(f"---- {f}: the speaker's lines (last 80)\n" + "\n".join(speaker[-80:]) +
                  f"\n---- {f}: the last 40 lines\n" + "\n".join(lines[-40:]), file=sys.stderr)
            continue
        if f.endswith((".log", ".err")) or f == "frr":
            p = lab.path(f)
            if os.path.isdir(p):
                p = os.path.join(p, "frr.log")
                if not os.path.exists(p):
                    continue
            with open(p, errors="replace") as fh:
                text = fh.read()
            print(f"---- {f} (last 6000 bytes)\n{text[-6000:]}", file=sys.stderr)
    for cmd in (["ip", "-o", "addr", "show", "dev", "lo"], ["iptables", "-t", "nat", "-S"]):
        print(f"---- host: {' '.join(cmd)}\n{lab.host(cmd, check=False).stdout}",
              file=sys.stderr)
