"""Lab harness: a router namespace and a host namespace joined by a veth pair, with real BGP
routers (BIRD 2, FRR, ExaBGP as a collector) started in the router namespace.

Topology (fixed, so tests and the agent's defaults agree):
    router ns  <name>-r : <name>-rv  192.0.2.1/24   2001:db8::1/64
    host ns    <name>-h : <name>-hv  192.0.2.10/24  2001:db8::10/64, default routes via the router

Every name derives from the lab's own name, so labs with different names run in parallel. A
lab tears itself down on exit (normal, exception, SIGTERM/SIGINT), and removes what a killed
earlier run of the same name left behind before it starts.

    with Lab("vbgb4") as lab:
        bird = lab.start_bird(BIRD_CONF)
        proc = lab.popen_host(["./agent", ...])
        wait_for(lambda: bird.route("198.51.100.0/24"), 20)
"""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROUTER_V4 = "192.0.2.1"
HOST_V4 = "192.0.2.10"
ROUTER_V6 = "2001:db8::1"
HOST_V6 = "2001:db8::10"

_live_labs = []


def _cleanup_all(*_):
    for lab in list(_live_labs):
        lab.teardown()


def _on_signal(signum, _frame):
    _cleanup_all()
    sys.exit(128 + signum)


atexit.register(_cleanup_all)
for _s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_s, _on_signal)


def run(cmd, check=True, **kw):
    """Runs a command (list), returns CompletedProcess with text output."""
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw)


def wait_for(predicate, timeout, interval=0.2, what="condition"):
    """Polls predicate until it returns a truthy value or the timeout passes."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise TimeoutError(f"timed out after {timeout}s waiting for {what}; last: {last!r}")


class Lab:
    def __init__(self, name):
        if not re.fullmatch(r"[a-z0-9]{1,11}", name):
            raise ValueError("lab name: 1-11 lower-case letters or digits")
        self.name = name
        self.router_ns = f"{name}-r"
        self.host_ns = f"{name}-h"
        self.router_if = f"{name}-rv"
        self.host_if = f"{name}-hv"
        self.dir = None
        self._procs = []
        self._up = False

    # ---- lifecycle ----
    def __enter__(self):
        self.setup()
        return self

    def __exit__(self, *exc):
        self.teardown()
        return False

    def setup(self):
        self._remove_namespaces()  # leftovers of a killed run of the same name
        self.dir = tempfile.mkdtemp(prefix=f"lab-{self.name}-")
        os.chmod(self.dir, 0o755)
        _live_labs.append(self)
        self._up = True
        r, h = self.router_ns, self.host_ns
        run(["ip", "netns", "add", r])
        run(["ip", "netns", "add", h])
        run(["ip", "link", "add", self.router_if, "netns", r, "type", "veth",
             "peer", "name", self.host_if, "netns", h])
        for ns, ifname, v4, v6 in ((r, self.router_if, ROUTER_V4, ROUTER_V6),
                                   (h, self.host_if, HOST_V4, HOST_V6)):
            self.ns(ns, ["ip", "link", "set", "lo", "up"])
            self.ns(ns, ["ip", "addr", "add", f"{v4}/24", "dev", ifname])
            self.ns(ns, ["ip", "-6", "addr", "add", f"{v6}/64", "dev", ifname, "nodad"])
            self.ns(ns, ["ip", "link", "set", ifname, "up"])
        self.ns(h, ["ip", "route", "add", "default", "via", ROUTER_V4])
        self.ns(h, ["ip", "-6", "route", "add", "default", "via", ROUTER_V6])

    def teardown(self):
        if not self._up:
            return
        self._up = False
        for p in reversed(self._procs):
            _stop(p)
        self._procs.clear()
        self._remove_namespaces()
        if self in _live_labs:
            _live_labs.remove(self)
        if self.dir and not os.environ.get("LAB_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def _remove_namespaces(self):
        for ns in (self.router_ns, self.host_ns):
            if not os.path.exists(f"/run/netns/{ns}"):
                continue
            # Every process left in our own namespace is ours.
            pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", ns], check=False)

    # ---- running things ----
    def ns(self, ns, cmd, check=True, **kw):
        return run(["ip", "netns", "exec", ns] + list(cmd), check=check, **kw)

    def host(self, cmd, check=True, **kw):
        return self.ns(self.host_ns, cmd, check=check, **kw)

    def router(self, cmd, check=True, **kw):
        return self.ns(self.router_ns, cmd, check=check, **kw)

    def popen(self, ns, cmd, env=None, **kw):
        """Starts a long-running process in a namespace; it is stopped at teardown."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(cmd), env=full_env,
                             start_new_session=True, **kw)
        self._procs.append(p)
        return p

    def popen_host(self, cmd, **kw):
        return self.popen(self.host_ns, cmd, **kw)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=0o644):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    # ---- routers ----
    def start_bird(self, conf):
        return Bird(self, conf)

    def start_frr(self, bgpd_conf):
        return Frr(self, bgpd_conf)

    def start_exabgp(self, neighbors):
        return ExaBgp(self, neighbors)


def _stop(p, grace=3):
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(grace)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


class Bird:
    """BIRD 2 with its own control socket; `conf` is a complete bird.conf."""

    def __init__(self, lab, conf):
        self.lab = lab
        self.sock = lab.path("bird.ctl")
        conf_path = lab.write("bird.conf", conf)
        self.proc = lab.popen(lab.router_ns, ["bird", "-f", "-c", conf_path, "-s", self.sock,
                                              "-P", lab.path("bird.pid")],
                              stdout=subprocess.DEVNULL, stderr=open(lab.path("bird.log"), "w"))
        wait_for(lambda: os.path.exists(self.sock) and self.cmd("show status", check=False)
                 .returncode == 0, 10, what="bird control socket")

    def cmd(self, command, check=True):
        return self.lab.router(["birdc", "-s", self.sock] + command.split(), check=check)

    def protocol(self, name):
        """The `show protocols all NAME` text."""
        return self.cmd(f"show protocols all {name}").stdout

    def established(self, name):
        return "Established" in self.protocol(name)

    def route(self, prefix, table=None):
        """Attributes of the route for exactly `prefix`, or None: a dict with 'gateway' and
        every 'BGP.x' attribute line (as_path, next_hop, local_pref, community, origin...)."""
        cmd = f"show route {prefix} all" + (f" table {table}" if table else "")
        out = self.cmd(cmd, check=False).stdout
        if prefix not in out:
            return None
        attrs = {}
        for line in out.splitlines():
            m = re.match(r"\s+(BGP\.\w+): ?(.*)$", line)
            if m:
                attrs[m.group(1)[4:]] = m.group(2).strip()
            m = re.search(r"via (\S+) on", line)
            if m:
                attrs.setdefault("gateway", m.group(1))
        return attrs


class Frr:
    """FRR zebra + bgpd with their own sockets; `bgpd_conf` is a complete bgpd config."""

    def __init__(self, lab, bgpd_conf):
        self.lab = lab
        self.dir = lab.path("frr")
        os.makedirs(self.dir, exist_ok=True)
        shutil.chown(self.dir, "frr", "frr")
        os.chmod(self.dir, 0o775)
        zconf = lab.write("frr/zebra.conf", "hostname zebra\n")
        bconf = lab.write("frr/bgpd.conf", bgpd_conf)
        for p in (zconf, bconf):
            shutil.chown(p, "frr", "frr")
        self.zsock = os.path.join(self.dir, "zserv.api")
        common = ["--vty_socket", self.dir, "-z", self.zsock, "-P", "0", "-u", "frr", "-g", "frr",
                  "--log", f"file:{self.dir}/frr.log"]
        self.zebra = lab.popen(lab.router_ns, ["/usr/lib/frr/zebra", "-f", zconf,
                                               "-i", f"{self.dir}/zebra.pid"] + common,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.zsock), 10, what="zebra socket")
        self.bgpd = lab.popen(lab.router_ns, ["/usr/lib/frr/bgpd", "-f", bconf,
                                              "-i", f"{self.dir}/bgpd.pid"] + common,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.dir, "bgpd.vty")), 10,
                 what="bgpd vty socket")

    def vtysh(self, command, check=True):
        return self.lab.router(["vtysh", "--vty_socket", self.dir, "-c", command], check=check)

    def json(self, command):
        out = self.vtysh(command, check=False).stdout
        try:
            return json.loads(out) if out.strip() else {}
        except json.JSONDecodeError:
            return {}

    def neighbor(self, address):
        return self.json(f"show bgp neighbors {address} json").get(address, {})

    def established(self, address):
        return self.neighbor(address).get("bgpState") == "Established"

    def route(self, prefix, afi="ipv4"):
        """The first path of `show bgp <afi> unicast PREFIX json`, or None."""
        data = self.json(f"show bgp {afi} unicast {prefix} json")
        paths = data.get("paths") or []
        return paths[0] if paths else None


class ExaBgp:
    """ExaBGP as a passive collector: every message it sees, with raw bytes, as JSON lines.
    `neighbors` is the text of the neighbor blocks; each needs `api { processes [collector];
    receive { packets; parsed; open; update; notification; } }` (see NEIGHBOR_API)."""

    NEIGHBOR_API = ("api { processes [ collector ]; "
                    "receive { packets; parsed; open; update; notification; } }")

    def __init__(self, lab, neighbors):
        self.lab = lab
        self.out = lab.path("exabgp.jsonl")
        open(self.out, "w").close()
        collector = lab.write("collector.py",
                              "import sys\n"
                              "out = open(sys.argv[1], 'a')\n"
                              "for line in sys.stdin:\n"
                              "    out.write(line)\n"
                              "    out.flush()\n")
        conf = lab.write("exabgp.conf",
                         f"process collector {{\n  run /usr/bin/python3 {collector} {self.out};\n"
                         f"  encoder json;\n}}\n{neighbors}\n")
        env = {"exabgp_daemon_drop": "false", "exabgp_api_cli": "false",
               "exabgp_log_destination": "stdout"}
        self.proc = lab.popen(lab.router_ns, ["exabgp", conf], env=env,
                              stdout=open(lab.path("exabgp.log"), "w"),
                              stderr=open(lab.path("exabgp.err"), "w"))

    def messages(self):
        out = []
        with open(self.out) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    try:
                        out.append(json.loads(line))
                    except json.JSONDecodeError:
                        pass
        return out

    def raw(self, msg_type):
        """Raw bytes (header included) of every received message of `msg_type` ('open',
        'update', 'notification', 'keepalive'), in arrival order."""
        out = []
        for m in self.messages():
            if m.get("type") != msg_type or m.get("neighbor", {}).get("direction") != "receive":
                continue
            msg = m["neighbor"].get("message", {})
            header = msg.get("header", "").removeprefix("0x")
            body = msg.get("body", "").removeprefix("0x")
            if header or body:
                out.append(bytes.fromhex(header + body))
        return out
