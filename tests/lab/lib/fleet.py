"""A fleet lab: N hosts announcing one anycast VIP to two routers, and a client behind the
routers whose requests ECMP spreads over the hosts.

Topology (every address inside the lab's own namespaces; <name> is the lab library's
vl-<tag>-<PID>, so runs never share names and a killed run's namespaces are removed by the next):
    switch ns  <name>-sw : bridge br0, one port per host and per router
    FRR ns     <name>-fr : eth0 192.0.2.1/24 (fabric)   eth1 198.51.100.1/30 (client)
    BIRD ns    <name>-bi : eth0 192.0.2.2/24 (fabric)   eth1 198.51.100.5/30 (client)
    host i     <name>-hI : eth0 192.0.2.(10+I)/24, the agent, a service on TCP 8080 that
                           answers with the host's name (VIP:80 reaches it by the agent's DNAT)
    client ns  <name>-cl : eth0 198.51.100.2/30, eth1 198.51.100.6/30, source 198.51.100.100;
                           the VIP prefix over both routers (ECMP)
FRR runs with `maximum-paths`, BIRD with `merge paths` in its kernel protocol, so each router's
kernel table holds one next hop per host that announces the VIP. Multipath hashing takes the
ports (fib_multipath_hash_policy 1, a setting of the lab's own namespaces), so the client's
short connections spread over the hosts.

Each router's kernel route for the VIP is watched (`ip monitor route`, re-read on every change
and once a second): `Fleet.routes` holds (monotonic time, router, set of next hops) for every
change. The client writes one JSON line per request (time, ok, answering host, error, its local
port).

    with Fleet(FleetOptions(hosts=4), binary) as fleet:
        fleet.start()
        fleet.wait_ecmp(4, 60)
        client = fleet.start_client(duration=20)
"""

import dataclasses
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from netlab import Bird, Frr, Lab, kernel_hops, run, stop_process, wait_for

VIP = "203.0.113.10/32"
VIP_ADDR = VIP.split("/")[0]
FRR_V4, BIRD_V4 = "192.0.2.1", "192.0.2.2"
CLIENT_SRC = "198.51.100.100"
ROUTER_AS, HOST_AS = 65000, 65001
SERVICE_PORT = 8080
MAX_HOSTS = 32


def host_ip(i):
    return f"192.0.2.{10 + i}"


@dataclasses.dataclass
class FleetOptions:
    hosts: int = 4
    name: str = ""  # the lab's tag (default "fleet"); the library adds the run's PID
    hold_time: int = 90  # the routers' hold time (the negotiated one is the lower)
    extra_agent: str = ""  # lines under `agent:` (rise, fall, drain_period...)
    extra_peer: str = ""  # lines under each item of `bgp.peers`
    extra_app: str = ""  # lines under the app
    vips: int = 1  # VIPs per host: the first is VIP, the others 203.0.113.0/24's neighbours
    bfd: bool = False  # BFD at both routers and on each peer of the agent (300 ms x 3)
    speaker: str = "agent"  # or "exabgp": ExaBGP 4.2 and its healthcheck in the agent's place
    monitor: str = ""  # the check: "" a port check of the service, else an executable's path
    # ({host} is replaced by the host's name)
    rise: int = 1  # ExaBGP's healthcheck rise and fall (the agent takes them in extra_agent)
    fall: int = 1


SERVICE_CODE = r"""
import http.server, socketserver, sys
name = sys.argv[1].encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive when asked; an HTTP/1.0 request closes
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(name) + 1))
        self.end_headers()
        self.wfile.write(name + b"\n")
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
S(("0.0.0.0", int(sys.argv[2])), H).serve_forever()
"""

# Requests on a fixed schedule, each on a new connection, a few in flight at once so a path
# that black-holes does not stall the stream. Bounded by count and time.
CLIENT_CODE = r"""
import json, socket, sys, threading, time
vip, out_path, rate, duration, limit, timeout = (sys.argv[1], sys.argv[2], float(sys.argv[3]),
    float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
out = open(out_path, "a", buffering=1)
lock = threading.Lock()
slots = threading.Semaphore(16)
def one(seq):
    t0 = time.monotonic()
    rec = {"seq": seq, "t": t0, "ok": False, "host": "", "err": "", "port": 0}
    try:
        with socket.socket() as s:
            # Bound first, so that even a connection that fails has its port on record: the
            # port tells a host's packet capture which request a packet belongs to.
            s.bind(("0.0.0.0", 0))
            rec["port"] = s.getsockname()[1]
            s.settimeout(timeout)
            s.connect((vip, 80))
            s.sendall(b"GET / HTTP/1.0\r\nHost: vip\r\n\r\n")
            data = b""
            while len(data) < 4096:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.0 200") or head.startswith(b"HTTP/1.1 200"):
            rec["ok"], rec["host"] = True, body.decode(errors="replace").strip()
        else:
            rec["err"] = "answer: " + head[:40].decode(errors="replace")
    except OSError as e:
        rec["err"] = type(e).__name__
    rec["dt"] = time.monotonic() - t0
    with lock:
        out.write(json.dumps(rec) + "\n")
    slots.release()
start = time.monotonic()
seq = 0
threads = []
while seq < limit and time.monotonic() - start < duration:
    next_at = start + seq / rate
    delay = next_at - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    if not slots.acquire(timeout=timeout + 1):
        continue
    th = threading.Thread(target=one, args=(seq,), daemon=True)
    th.start()
    threads.append(th)
    seq += 1
for th in threads:
    th.join(timeout + 1)
"""


class Client:
    """The client's request stream; `records()` reads what it wrote so far."""

    def __init__(self, fleet, rate, duration, limit, timeout):
        self.fleet, self.timeout = fleet, timeout
        self.path = fleet.path(f"client-{len(fleet.clients)}.jsonl")
        open(self.path, "w").close()
        self.proc = fleet.popen(fleet.client_ns,
                                [sys.executable, "-c", CLIENT_CODE, VIP_ADDR, self.path, str(rate),
                                 str(duration), str(limit), str(timeout)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fleet.clients.append(self)

    def records(self, since=None, until=None):
        """The requests started in [since, until), sorted; with `until`, first waits until
        every request started before it has had its time-out to finish (a request is written
        when it ends, and one to a silent host ends only by its time-out)."""
        if until is not None:
            time.sleep(max(0.0, until + self.timeout + 0.3 - time.monotonic()))
        out = []
        with open(self.path) as f:
            for line in f:
                try:
                    r = json.loads(line)
                except json.JSONDecodeError:
                    continue
                if (since is None or r["t"] >= since) and (until is None or r["t"] < until):
                    out.append(r)
        return sorted(out, key=lambda r: r["seq"])

    def failures(self, since=None, until=None):
        return [r for r in self.records(since, until) if not r["ok"]]

    def hosts(self, since=None, until=None):
        """How many answers each host gave."""
        counts = {}
        for r in self.records(since, until):
            if r["ok"]:
                counts[r["host"]] = counts.get(r["host"], 0) + 1
        return counts

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stop_process(self.proc)

    def stop(self):
        self.fleet.lab.stop(self.proc)


class Host:
    """One host namespace: its agent (or a stand-in announcer) and its service."""

    def __init__(self, fleet, i):
        self.fleet, self.i = fleet, i
        self.name = f"host{i}"
        self.ns = f"{fleet.name}-h{i}"
        self.ip = host_ip(i)
        self.agent = None
        self.service = None
        self.runs = 0

    @property
    def log_path(self):
        return self.fleet.path(f"{self.name}.log")

    def sh(self, cmd, check=True):
        return self.fleet.ns(self.ns, cmd, check=check)

    def start_service(self):
        self.service = self.fleet.popen(self.ns, [sys.executable, "-c", SERVICE_CODE, self.name,
                                                  str(SERVICE_PORT)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.sh(["ss", "-ltnH", f"sport = :{SERVICE_PORT}"]).stdout.strip(), 10,
                 what=f"{self.name} service on {SERVICE_PORT}")

    def kill_service(self):
        if self.service and self.service.poll() is None:
            os.killpg(self.service.pid, signal.SIGKILL)
            self.service.wait(5)
        self.service = None

    def monitor(self):
        m = self.fleet.opts.monitor
        return f"port:tcp:{SERVICE_PORT}" if not m else "exec:" + m.format(host=self.name)

    def conf_text(self, with_apps=True):
        o = self.fleet.opts
        bfd = ("      bfd: {enabled: true, min_tx: 300ms, min_rx: 300ms, multiplier: 3}\n"
               if o.bfd else "")
        peers = "".join(f"    - peer_ip: {router}\n      peer_as: {ROUTER_AS}\n"
                        f"      local_ip: {self.ip}\n{bfd}{o.extra_peer}"
                        for router in (FRR_V4, BIRD_V4))
        apps = ""
        for v in self.fleet.vips() if with_apps else []:
            name = "web" if v == VIP else "v" + v.split("/")[0].replace(".", "-")
            apps += (f"  - name: {name}\n    vip: {v}\n"
                     f"    monitors:\n      - {self.monitor()}\n"
                     f"    nats:\n      - tcp:80:{SERVICE_PORT}\n{o.extra_app}")
        # Each host keeps its own journal: the hosts share the machine's /run.
        return ("agent:\n  listen_addr: 127.0.0.1:9180\n  monitor_interval: 1s\n"
                f"  cleanup_timer: 60s\n  state_dir: {self.fleet.path(self.name + '-state')}\n"
                f"{o.extra_agent}"
                f"bgp:\n  local_as: {HOST_AS}\n  peers:\n{peers}apps:\n{apps or '  []'}\n")

    def exabgp_conf(self, with_apps=True):
        """ExaBGP towards both routers, its healthcheck announcing the VIPs (next hop self)
        while the check passes and withdrawing them when it fails or the disable file exists."""
        o = self.fleet.opts
        check = o.monitor.format(host=self.name) if o.monitor else self.fleet.write(
            f"{self.name}-check.sh", f"#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/{SERVICE_PORT}\n")
        os.chmod(check, 0o755)
        ips = " ".join(f"--ip {v}" for v in self.fleet.vips())
        process = (f"process watch {{\n  run /usr/bin/python3 -m exabgp healthcheck --no-syslog "
                   f"--interval 1 --fast-interval 1 --timeout 1 --rise {o.rise} --fall {o.fall} "
                   f"--withdraw-on-down --disable {self.disable_file()} --cmd {check} {ips};\n"
                   "  encoder text;\n}\n") if with_apps else ""
        api = "  api { processes [ watch ]; }\n" if with_apps else ""
        hold = "" if o.hold_time >= 90 else f"  hold-time {o.hold_time};\n"
        return process + "".join(
            f"neighbor {router} {{\n  router-id {self.ip};\n  local-address {self.ip};\n"
            f"  local-as {HOST_AS};\n  peer-as {ROUTER_AS};\n{hold}{api}"
            "  family { ipv4 unicast; }\n}\n" for router in (FRR_V4, BIRD_V4))

    def disable_file(self):
        return self.fleet.path(f"{self.name}.disabled")

    def start_agent(self, with_apps=True):
        """Starts the announcer: the agent, or ExaBGP with its healthcheck (then also the
        VIPs' DNAT rules, which ExaBGP does not make)."""
        log = open(self.log_path, "a")
        log.write(f"==== run {self.runs} at {time.strftime('%H:%M:%S')}\n")
        log.flush()
        self.runs += 1
        if self.fleet.opts.speaker == "exabgp":
            conf = self.fleet.write(f"{self.name}.exabgp.conf", self.exabgp_conf(with_apps))
            if with_apps and not self.nat_rules():
                for v in self.fleet.vips():
                    self.sh(["iptables", "-t", "nat", "-A", "PREROUTING", "-d", v, "-p", "tcp",
                             "--dport", "80", "-j", "DNAT", "--to-destination",
                             f"{self.ip}:{SERVICE_PORT}"])
            env = {"exabgp_daemon_drop": "false", "exabgp_api_cli": "false",
                   "exabgp_log_destination": "stdout", "exabgp_daemon_daemonize": "false"}
            self.agent = self.fleet.popen(self.ns, ["exabgp", conf], env=env, stdout=log,
                                          stderr=subprocess.STDOUT)
            return self.agent
        conf = self.fleet.write(f"{self.name}.yaml", self.conf_text(with_apps))
        self.agent = self.fleet.popen(self.ns, [self.fleet.binary, "-config", conf,
                                                "-logtostderr", "-v=1"],
                                      stdout=log, stderr=subprocess.STDOUT)
        return self.agent

    def pids(self):
        """The announcer's processes (ExaBGP has its healthcheck as a child)."""
        if not self.agent or self.agent.poll() is not None:
            return []
        out = run(["pgrep", "-g", str(self.agent.pid)], check=False).stdout.split()
        return [int(p) for p in out]

    def signal_agent(self, sig):
        # `ip netns exec` execs the agent, so the child's PID is the agent's. ExaBGP's
        # healthcheck is in its process group and goes with it.
        if self.agent and self.agent.poll() is None:
            if self.fleet.opts.speaker == "exabgp":
                os.killpg(self.agent.pid, sig)
            else:
                os.kill(self.agent.pid, sig)

    def stop_agent(self, sig=signal.SIGTERM, timeout=30):
        """Signals the agent and returns its exit status (None if it outlived `timeout`)."""
        if not self.agent:
            return None
        self.signal_agent(sig)
        try:
            return self.agent.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def api(self, path):
        out = self.sh(["curl", "-sS", "-g", "--max-time", "5", "-w", "\n%{http_code}",
                       f"http://127.0.0.1:9180{path}"], check=False).stdout
        body, _, code = out.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body

    def lo_vips(self):
        out = self.sh(["ip", "-o", "-4", "addr", "show", "dev", "lo"]).stdout
        return re.findall(r"inet (203\.0\.113\.\d+/\d+)", out)

    def nat_rules(self):
        out = self.sh(["iptables", "-t", "nat", "-S"], check=False).stdout
        return [l for l in out.splitlines() if l.startswith("-A ") and "203.0.113." in l]

    def silence(self, on=True):
        """Drops every packet on the host's link (no FIN, no RST): the host goes silent."""
        if on:
            self.fleet.lab.silence(ifname="eth0", ns=self.ns)
        else:
            self.fleet.lab.unsilence(ns=self.ns)

    def log_tail(self, n=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().splitlines()[-n:]
        except OSError:
            return []


class Fleet:
    """The fleet on a lab of the lab library (netlab.Lab without its default sites): its
    namespaces, processes and directory go with the lab, on every way out."""

    def __init__(self, opts, binary):
        if not 1 <= opts.hosts <= MAX_HOSTS:
            raise ValueError(f"hosts: 1-{MAX_HOSTS}")
        _check_neighbour_room(opts.hosts)
        self.opts, self.binary = opts, binary
        self.lab = Lab(opts.name or "fleet", routers=0)
        self.name = self.lab.name
        ns = lambda node: f"{self.name}-{node}"  # noqa: E731 (what lab.netns will create)
        self.switch_ns, self.frr_ns, self.bird_ns = ns("sw"), ns("fr"), ns("bi")
        self.client_ns = ns("cl")
        self.hosts = [Host(self, i) for i in range(1, opts.hosts + 1)]
        self.clients = []
        self.routes = []  # (monotonic time, router, frozenset of next hops)
        self._routes_lock = threading.Lock()
        self._current = {}
        self._stop_watch = threading.Event()
        self.frr = self.bird = None
        self.keep = None  # True keeps the lab's directory (the agents' logs) at teardown

    @property
    def dir(self):
        return self.lab.dir

    # ---- lifecycle ----
    def __enter__(self):
        self.setup()
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and not issubclass(exc_type, (KeyboardInterrupt, SystemExit)):
            self.keep = True
        self.teardown()
        return False

    def setup(self):
        lab = self.lab
        lab.setup()
        for node in ("sw", "fr", "bi", "cl"):
            lab.netns(node)
        for h in self.hosts:
            lab.netns(f"h{h.i}")
        sw = self.switch_ns
        self.ns(sw, ["ip", "link", "add", "br0", "type", "bridge"])
        self.ns(sw, ["ip", "link", "set", "br0", "up"])

        def fabric_port(port, ns, addr):
            lab.link(sw, ns, (), (f"{addr}/24",), if_a=port, if_b="eth0")
            self.ns(sw, ["ip", "link", "set", port, "master", "br0"])

        fabric_port("fr", self.frr_ns, FRR_V4)
        fabric_port("bi", self.bird_ns, BIRD_V4)
        for h in self.hosts:
            fabric_port(f"h{h.i}", h.ns, h.ip)
            h.sh(["ip", "route", "add", "default", "via", FRR_V4])
            h.sh(["ip", "route", "add", "198.51.100.4/30", "via", BIRD_V4])
        for rns, cif, raddr, caddr in ((self.frr_ns, "eth0", "198.51.100.1", "198.51.100.2"),
                                       (self.bird_ns, "eth1", "198.51.100.5", "198.51.100.6")):
            lab.link(rns, self.client_ns, (f"{raddr}/30",), (f"{caddr}/30",), if_a="eth1",
                     if_b=cif)
            self.ns(rns, ["ip", "route", "add", f"{CLIENT_SRC}/32", "via", caddr])
            for key in ("net.ipv4.ip_forward=1", "net.ipv4.fib_multipath_hash_policy=1"):
                self.ns(rns, ["sysctl", "-qw", key])
        cl = self.client_ns
        self.ns(cl, ["ip", "addr", "add", f"{CLIENT_SRC}/32", "dev", "lo"])
        self.ns(cl, ["sysctl", "-qw", "net.ipv4.fib_multipath_hash_policy=1"])
        self.ns(cl, ["ip", "route", "add", "203.0.113.0/24", "src", CLIENT_SRC,
                     "nexthop", "via", "198.51.100.1", "dev", "eth0",
                     "nexthop", "via", "198.51.100.5", "dev", "eth1"])

    def teardown(self):
        self._stop_watch.set()
        self.lab.teardown(keep=self.keep)

    # ---- running things ----
    def ns(self, ns, cmd, check=True, **kw):
        return self.lab.ns(ns, cmd, check=check, **kw)

    def popen(self, ns, cmd, env=None, **kw):
        return self.lab.popen(ns, cmd, env=env, **kw)

    def path(self, name):
        return self.lab.path(name)

    def write(self, name, text):
        return self.lab.write(name, text)

    def vips(self):
        return [VIP] + [f"203.0.113.{100 + k}/32" for k in range(self.opts.vips - 1)]

    # ---- routers ----
    def bird_conf(self):
        o = self.opts
        bfd = ("protocol bfd { interface \"*\" { min rx interval 300 ms; "
               "min tx interval 300 ms; multiplier 3; }; }\n" if o.bfd else "")
        peers = "".join(f"protocol bgp {h.name} from hosts {{ neighbor {h.ip} as {HOST_AS}; }}\n"
                        for h in self.hosts)
        return (f"router id {BIRD_V4};\n"
                "protocol device {}\nprotocol direct { ipv4; }\n"
                "protocol kernel { ipv4 { export where source = RTS_BGP; }; merge paths yes; }\n"
                f"{bfd}"
                f"template bgp hosts {{\n  local {BIRD_V4} as {ROUTER_AS};\n  passive on;\n"
                f"  error wait time 1,5;\n  hold time {o.hold_time};\n"
                f"{'  bfd on;' + chr(10) if o.bfd else ''}"
                "  ipv4 { import all; export none; };\n}\n" + peers)

    def frr_conf(self):
        o = self.opts
        keep = max(1, o.hold_time // 3)
        lines = [f"hostname {self.name}fr", f"router bgp {ROUTER_AS}",
                 f" bgp router-id {FRR_V4}", " no bgp ebgp-requires-policy",
                 " no bgp default ipv4-unicast", f" timers bgp {keep} {o.hold_time}",
                 " neighbor HOSTS peer-group", f" neighbor HOSTS remote-as {HOST_AS}",
                 " neighbor HOSTS passive", f" neighbor HOSTS timers {keep} {o.hold_time}"]
        if o.bfd:
            lines.append(" neighbor HOSTS bfd")
        lines += [f" neighbor {h.ip} peer-group HOSTS" for h in self.hosts]
        lines += [" address-family ipv4 unicast", f"  maximum-paths {MAX_HOSTS}",
                  "  neighbor HOSTS activate", "  neighbor HOSTS route-map NONE out",
                  " exit-address-family", "route-map NONE deny 10", ""]
        return "\n".join(lines)

    def start_routers(self):
        self.bird = Bird(self.lab, self.bird_conf(), self.bird_ns)
        self.frr = Frr(self.lab, self.frr_conf(), self.frr_ns,
                       daemons=("bgpd", "bfdd") if self.opts.bfd else ("bgpd",))
        for router, ns in (("frr", self.frr_ns), ("bird", self.bird_ns)):
            self._current[router] = frozenset()
            threading.Thread(target=self._watch, args=(router, ns), daemon=True).start()

    def restart_router(self, router, down=0.0):
        """Kills one router (SIGKILL, no goodbye), flushes the routes it left in its kernel
        table (as a reboot would), waits `down` seconds and starts it again with the same
        configuration. Returns when it started it (monotonic time)."""
        daemon = self.bird if router == "bird" else self.frr
        daemon.stop(signal.SIGKILL)
        if router == "frr":
            # zebra's routes hang on next-hop objects, which `ip route flush` refuses; deleting
            # the objects deletes their routes.
            self.ns(daemon.ns, ["ip", "nexthop", "flush"], check=False)
        self.ns(daemon.ns, ["ip", "route", "flush", "proto", "bird" if router == "bird"
                            else "bgp"], check=False)
        time.sleep(down)
        started = time.monotonic()
        daemon.start()
        return started

    def next_hops(self, router):
        """The next hops of the VIP's route in the router's kernel table."""
        return frozenset(kernel_hops(self.frr_ns if router == "frr" else self.bird_ns, VIP))

    def _record(self, router):
        hops = self.next_hops(router)
        with self._routes_lock:
            if hops != self._current.get(router):
                self._current[router] = hops
                self.routes.append((time.monotonic(), router, hops))

    def _watch(self, router, ns):
        mon = self.lab.popen(ns, ["ip", "-o", "monitor", "route"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        lines = threading.Event()

        def reader():
            for line in mon.stdout:
                if "203.0.113." in line or "nhid" in line or "Deleted" in line:
                    lines.set()
        threading.Thread(target=reader, daemon=True).start()
        while not self._stop_watch.is_set():
            self._record(router)
            lines.wait(1.0)
            lines.clear()

    def hops_now(self, router):
        with self._routes_lock:
            return self._current.get(router, frozenset())

    def wait_hops(self, pred, timeout, what):
        """Waits until pred(frr hops, bird hops) holds; returns the time it first held (from
        the route log), or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._routes_lock:
                if pred(self._current.get("frr", frozenset()),
                        self._current.get("bird", frozenset())):
                    last = max((t for t, _, _ in self.routes), default=time.monotonic())
                    return last
            time.sleep(0.05)
        return None

    def left_at(self, router, ip, since):
        """When `ip` left the router's next hops after `since` (None: it did not)."""
        with self._routes_lock:
            for t, r, hops in self.routes:
                if r == router and t >= since and ip not in hops:
                    return t
        return None

    def all_hops_at(self, router, ips, since):
        with self._routes_lock:
            for t, r, hops in self.routes:
                if r == router and t >= since and set(ips) <= hops:
                    return t
        return None

    def transitions(self, router, since, until):
        """How many times a host's path entered or left the router's next hops in
        [since, until)."""
        count, prev = 0, None
        with self._routes_lock:
            for t, r, hops in self.routes:
                if r != router:
                    continue
                if prev is not None and since <= t < until:
                    count += len(hops ^ prev)
                prev = hops
        return count

    def updates_received(self):
        """UPDATE messages each router has received from the hosts, summed."""
        frr = sum((n.get("messageStats") or {}).get("updatesRecv", 0)
                  for n in self.frr.json("show bgp neighbors json").values()
                  if isinstance(n, dict))
        bird = 0
        for h in self.hosts:
            m = re.search(r"Import updates:\s+(\d+)", self.bird.protocol(h.name))
            bird += int(m.group(1)) if m else 0
        return {"frr": frr, "bird": bird}

    def prefixes_received(self):
        """Prefixes each router holds from each host: {"frr": {ip: n}, "bird": {ip: n}}."""
        peers = (self.frr.json("show bgp summary json").get("ipv4Unicast") or {}).get("peers", {})
        frr = {ip: p.get("pfxRcd", 0) for ip, p in peers.items()}
        bird = {}
        for h in self.hosts:
            m = re.search(r"Routes:\s+(\d+) imported", self.bird.protocol(h.name))
            bird[h.ip] = int(m.group(1)) if m else 0
        return {"frr": frr, "bird": bird}

    # ---- the fleet ----
    def start(self, hosts=None):
        """Routers, services and agents; returns once it has started them (not when the
        sessions are up: wait_ecmp)."""
        if self.frr is None:
            self.start_routers()
        for h in hosts or self.hosts:
            h.start_service()
            h.start_agent()

    def wait_ecmp(self, count, timeout):
        """Waits until both routers carry `count` next hops for the VIP."""
        return self.wait_hops(lambda f, b: len(f) == count and len(b) == count, timeout,
                              f"{count} next hops at both routers")

    def start_client(self, rate=20, duration=30, limit=None, timeout=1.0):
        return Client(self, rate, duration, limit or int(rate * duration) + 1, timeout)

    def agent_logs(self):
        return [h.log_path for h in self.hosts]


def _check_neighbour_room(hosts):
    """A fleet needs one neighbour entry per host on the fabric; stay inside what the
    machine's neighbour table allows (nothing here raises it)."""
    try:
        with open("/proc/sys/net/ipv4/neigh/default/gc_thresh3") as f:
            room = int(f.read())
    except (OSError, ValueError):
        return
    if hosts + 8 > room:
        raise ValueError(f"{hosts} hosts need more neighbour entries than gc_thresh3 ({room})")
