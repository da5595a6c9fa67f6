"""Lab helpers of the robustness tests: a host namespace for the agent and a router namespace,
joined by a veth pair on 192.0.2.0/24 and 2001:db8::/64, the agent started from a YAML
configuration, BIRD 2 as the router, and readers of the host state (loopback addresses, NAT
rules) and the router's table. Every name carries the prefix "vro" and the caller's tag, so
tests of other engineers can run at the same time; every wait is bounded; teardown kills what
was started by PID and deletes the namespaces by name.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HOST_IP, ROUTER_IP = "192.0.2.10", "192.0.2.1"
# Absolute, so that a test may hand the agent a PATH without it.
IP = shutil.which("ip") or "/usr/sbin/ip"
AGENT_AS, ROUTER_AS = 65001, 65000


def run(*cmd, check=True, timeout=30, **kw):
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def wait_for(pred, timeout, step=0.2, what="condition"):
    """Polls `pred` until it returns a true value (returned) or `timeout` seconds pass."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(step)


class Lab:
    def __init__(self, tag, with_router_ns=True):
        # The same test may run in several build trees at once: the names carry this
        # process's PID, and the veth names (15 bytes at most) a hash of tag and PID.
        self.tag = tag
        self.pid = os.getpid()
        self.host = f"vro-{tag}-{self.pid}-h"
        self.router = f"vro-{tag}-{self.pid}-r"
        self.veth = "vro" + hashlib.sha1(f"{tag}-{self.pid}".encode()).hexdigest()[:8]
        self.dir = tempfile.mkdtemp(prefix=f"vro-{tag}-{self.pid}-")
        self.procs = []      # (name, Popen) started in the namespaces
        self.with_router_ns = with_router_ns
        self.failures = []

    # -- namespaces -----------------------------------------------------------------------
    def __enter__(self):
        self.remove_stale()
        h, r = self.host, self.router
        run("ip", "netns", "add", h)
        run("ip", "-n", h, "link", "set", "lo", "up")
        if self.with_router_ns:
            run("ip", "netns", "add", r)
            run("ip", "-n", r, "link", "set", "lo", "up")
            hv, rv = self.veth + "h", self.veth + "r"
            run("ip", "link", "add", hv, "netns", h, "type", "veth", "peer", "name", rv, "netns", r)
            run("ip", "-n", h, "addr", "add", f"{HOST_IP}/24", "dev", hv)
            run("ip", "-n", h, "addr", "add", "2001:db8::10/64", "dev", hv, "nodad")
            run("ip", "-n", r, "addr", "add", f"{ROUTER_IP}/24", "dev", rv)
            run("ip", "-n", r, "addr", "add", "2001:db8::1/64", "dev", rv, "nodad")
            run("ip", "-n", h, "link", "set", hv, "up")
            run("ip", "-n", r, "link", "set", rv, "up")
            run("ip", "-n", h, "route", "add", "default", "via", ROUTER_IP)
        return self

    def __exit__(self, *exc):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        self.teardown_namespaces()
        if exc[0] is None and not self.failures and not os.environ.get("VRO_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            log(f"kept {self.dir}")
        return False

    def remove_stale(self):
        """Deletes the namespaces of earlier runs of this test whose process is gone."""
        for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
            m = re.fullmatch(rf"vro-{re.escape(self.tag)}-(\d+)-[hr]", name)
            if m and not os.path.exists(f"/proc/{m.group(1)}"):
                self.teardown_namespaces([name])

    def teardown_namespaces(self, names=None):
        for ns in names or (self.host, self.router):
            if os.path.exists(f"/run/netns/{ns}"):
                # Processes still in the namespace would keep it (and its veth) alive.
                pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (ProcessLookupError, ValueError):
                        pass
                run("ip", "netns", "del", ns, check=False)

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, name, ns, argv, env=None, stdout=None):
        """Starts argv inside namespace `ns` in its own process group."""
        out = open(self.path(f"{name}.log"), "w") if stdout is None else stdout
        full = [IP, "netns", "exec", ns] + argv
        p = subprocess.Popen(full, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env, start_new_session=True)
        self.procs.append((name, p))
        return p

    def ns_run(self, ns, *cmd, check=False, timeout=30):
        return run("ip", "netns", "exec", ns, *cmd, check=check, timeout=timeout)

    # -- checks ---------------------------------------------------------------------------
    def expect(self, ok, what):
        if ok:
            log(f"ok   {what}")
        else:
            log(f"FAIL {what}")
            self.failures.append(what)
        return ok

    def finish(self):
        if self.failures:
            log(f"{len(self.failures)} check(s) failed:")
            for f in self.failures:
                log(f"  - {f}")
            return 1
        log("all checks passed")
        return 0

    # -- host state -----------------------------------------------------------------------
    def loopback_addrs(self):
        """{address/len: label} of the host namespace's lo, apart from the loopback's own."""
        out = run("ip", "-n", self.host, "-o", "addr", "show", "dev", "lo").stdout
        addrs = {}
        for line in out.splitlines():
            f = line.split()
            if f[2] in ("inet", "inet6"):
                a = f[3]
                if a in ("127.0.0.1/8", "::1/128"):
                    continue
                label = f[-1] if f[2] == "inet" and f[-1].startswith("lo:") else ""
                addrs[a] = label
        return addrs

    def nat_rules(self):
        out = self.ns_run(self.host, "iptables", "-t", "nat", "-S", "PREROUTING").stdout
        return [l for l in out.splitlines() if l.startswith("-A PREROUTING")]

    # -- router ---------------------------------------------------------------------------
    def start_bird(self, extra="", passive=True):
        conf = self.path("bird.conf")
        with open(conf, "w") as f:
            f.write(f"""router id {ROUTER_IP};
log "{self.path('bird.log')}" all;
protocol device {{}}
protocol direct {{ ipv4; }}
protocol bgp agent {{
  local {ROUTER_IP} as {ROUTER_AS};
  neighbor {HOST_IP} as {AGENT_AS};
  multihop;
  {"passive on;" if passive else ""}
  hold time 90;
  error wait time 1,5;
  ipv4 {{ import all; export none; }};
  {extra}
}}
""")
        self.bird_sock = self.path("bird.sock")
        p = self.spawn("bird", self.router, ["bird", "-f", "-c", conf, "-s", self.bird_sock,
                                             "-P", self.path("bird.pid")])
        wait_for(lambda: os.path.exists(self.bird_sock), 10, what="BIRD control socket")
        return p

    def stop_bird(self, sig=signal.SIGKILL):
        for name, p in self.procs:
            if name == "bird" and p.poll() is None:
                os.killpg(p.pid, sig)
                p.wait(timeout=10)
        self.procs = [(n, p) for n, p in self.procs if n != "bird"]
        if os.path.exists(self.path("bird.sock")):
            os.unlink(self.path("bird.sock"))

    def birdc(self, cmd):
        return run("birdc", "-s", self.bird_sock, *cmd.split(), check=False).stdout

    def router_routes(self):
        """Prefixes BIRD holds from the agent."""
        out = self.birdc("show route protocol agent")
        routes = set()
        for line in out.splitlines():
            f = line.split()
            if f and "/" in f[0] and f[0][0].isdigit():
                routes.add(f[0])
        return routes

    def bird_established(self):
        return "Established" in self.birdc("show protocols agent")


class Agent:
    """The agent process in the lab's host namespace."""

    def __init__(self, lab, binary, config, args=("-logtostderr", "-v=2"), env=None, name="agent"):
        self.lab, self.name = lab, name
        self.conf = lab.path(f"{name}.yaml")
        with open(self.conf, "w") as f:
            f.write(config)
        e = dict(os.environ)
        e.update(env or {})
        self.logfile = lab.path(f"{name}.log")
        argv = [binary, f"-config={self.conf}"] + list(args)
        self.proc = lab.spawn(name, lab.host, argv, env=e)

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout):
        return wait_for(lambda: text in self.log_text() or not self.alive() and text in self.log_text(),
                        timeout, what=f"log line {text!r}")

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def stop(self, timeout=30):
        """SIGTERM (to `ip netns exec`, which execs the agent) and the exit status."""
        if self.alive():
            self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def agent_config(listen_port, apps=(), extra_agent="", bgp=None, monitor_interval="1s",
                 cleanup_timer="15m"):
    """A YAML configuration text; `apps` are dicts with name, vip, monitors, nats."""
    bgp = bgp or {}
    lines = ["agent:", f"  listen_addr: 127.0.0.1:{listen_port}",
             f"  monitor_interval: {monitor_interval}", f"  cleanup_timer: {cleanup_timer}"]
    lines += [f"  {l}" for l in extra_agent.splitlines() if l.strip()]
    lines += ["bgp:", f"  local_as: {bgp.get('local_as', AGENT_AS)}",
              f"  peer_as: {bgp.get('peer_as', ROUTER_AS)}",
              f"  local_ip: {bgp.get('local_ip', HOST_IP)}",
              f"  peer_ip: {bgp.get('peer_ip', ROUTER_IP)}"]
    if apps:
        lines.append("apps:")
    for a in apps:
        lines.append(f"  - name: {a['name']}")
        lines.append(f"    vip: {a['vip']}")
        if a.get("monitors"):
            lines.append("    monitors:")
            lines += [f"      - {json.dumps(m)}" for m in a["monitors"]]
        if a.get("nats"):
            lines.append("    nats:")
            lines += [f"      - {n}" for n in a["nats"]]
    return "\n".join(lines) + "\n"


def http(lab, port, path, timeout=15):
    """(status, body) of a GET to the agent's control API inside the host namespace."""
    r = lab.ns_run(lab.host, "curl", "-s", "-g", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}",
                   f"http://127.0.0.1:{port}{path}", timeout=timeout + 5)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def accepted_prefixes(lab, port):
    """IPv4 prefixes the agent holds from its peer, read from /info, or None."""
    code, body = http(lab, port, "/info")
    if code != 200:
        return None
    try:
        doc = json.loads(body)
    except ValueError:
        return None
    if not doc:
        return 0
    for fam in doc.get("afi_safis", []):
        st = fam.get("state", {})
        if st.get("family", {}).get("afi") == 1:
            return st.get("accepted", 0)
    return 0


def agent_binary(argv):
    """The agent binary: the first argument, or $VIPAGENT_BINARY."""
    b = argv[1] if len(argv) > 1 else os.environ.get("VIPAGENT_BINARY", "")
    if not b or not os.access(b, os.X_OK):
        print(f"no agent binary: {b!r}", file=sys.stderr)
        sys.exit(2)
    return os.path.abspath(b)
