"""Network namespaces joined by veth pairs, the processes started in them, and teardown on
every way out.

Names: every namespace is `vl-<tag>-<pid>-<node>`, the PID being the test process's, so the
same test run from several build trees at once never shares (or tears down) another run's
lab. When a lab is made, the namespaces of labs whose process is gone (killed by a time-out,
say) are removed first. Interfaces only need unique names inside their namespace, so they
are named for the node they lead to (`to-r`, `to-h`).

Teardown stops every recorded process (SIGTERM to its group, then SIGKILL), kills whatever
else still runs in the lab's namespaces and deletes them; it runs on a normal exit, an
exception, and SIGTERM/SIGINT/SIGHUP. The lab's directory (configurations, logs) is removed
unless the run failed or LAB_KEEP is set; a kept directory and every agent log in it are
printed.
"""

import atexit
import ctypes
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

IP = shutil.which("ip") or "/usr/sbin/ip"  # absolute: tests may hand the agent a bare PATH
_STALE = re.compile(r"^vl-[a-z0-9_]+-(\d+)-[a-z0-9]+$")
_live = []


def run(cmd, check=True, timeout=60, **kw):
    """Runs argv `cmd`; the CompletedProcess with text output. check: raise on a non-zero
    exit, with the command's standard error in the message."""
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def wait_for(predicate, timeout, interval=0.2, what="condition"):
    """Polls `predicate` until it returns a true value (returned) or `timeout` seconds pass
    (TimeoutError naming `what` and the last value)."""
    deadline = time.monotonic() + timeout
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.0f}s waiting for {what}; last: {last!r}")
        time.sleep(interval)


def _teardown_all(interrupted=False):
    for lab in list(_live):
        lab.teardown(keep=False if interrupted else None)


def on_signal(signum, _frame=None):
    """Tears every lab of this process down (directories removed) and exits 128+signum."""
    _teardown_all(interrupted=True)
    sys.exit(128 + signum)


def install_signal_handlers():
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)


atexit.register(_teardown_all)
install_signal_handlers()


def _kill_namespace(ns):
    """Kills every process in `ns` (all of them are the lab's) and deletes it."""
    if not os.path.exists(f"/run/netns/{ns}"):
        return
    for pid in run([IP, "netns", "pids", ns], check=False).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run([IP, "netns", "del", ns], check=False)


def remove_dead_runs():
    """Deletes the namespaces of labs whose process no longer exists."""
    names = os.listdir("/run/netns") if os.path.isdir("/run/netns") else []
    for ns in names:
        m = _STALE.match(ns)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            _kill_namespace(ns)


def stop_process(p, sig=signal.SIGTERM, grace=5):
    """Signals the process group of `p` (started with its own session) and reaps it;
    SIGKILL after `grace` seconds. Returns the exit status."""
    if p.poll() is None:
        for s, wait in ((sig, grace), (signal.SIGKILL, grace)):
            try:
                os.killpg(p.pid, s)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
    return p.returncode


_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_home_netns = os.open("/proc/self/ns/net", os.O_RDONLY)


def enter_netns(ns):
    """Moves the calling thread into namespace `ns` (None: back where the process started),
    for measurements that must not pay for `ip netns exec`."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY) if ns else _home_netns
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        if ns:
            os.close(fd)


@dataclasses.dataclass
class Site:
    """One router as the host sees it: the router's namespace, the link from the host towards
    it, and the addresses of both ends. With a routed hop between, `gateway_v4/v6` is the
    hop's address on the host's link and the router's addresses are one hop further."""
    name: str
    ns: str
    host_if: str
    router_if: str
    router_v4: str
    host_v4: str
    router_v6: str
    host_v6: str
    gateway_v4: str
    gateway_v6: str
    hop_ns: str = ""

    @property
    def multihop(self):
        return bool(self.hop_ns)


# The host's links: the first router, a second one, and the hop's far side.
_SITES = {
    "r": ("192.0.2.1", "192.0.2.10", "2001:db8::1", "2001:db8::10", 24, 64),
    "r2": ("198.51.100.1", "198.51.100.10", "2001:db8:2::1", "2001:db8:2::10", 24, 64),
}
HOP_LINK = ("100.64.0.1", "100.64.0.254", "2001:db8:64::1", "2001:db8:64::254")


class Lab:
    """A lab of namespaces. `routers`: how many router sites the host gets (0: an empty lab
    whose namespaces the caller makes with netns()/link(); 1: the host and router "r"; 2: a
    second router "r2" on a link of its own). `hop`: a routed hop namespace "m" between the
    host and the first router (for multi-hop sessions).

        host ns  <host>: to-r 192.0.2.10/24 2001:db8::10/64, default routes via the first site
        router r       : to-h 192.0.2.1/24  2001:db8::1/64
        router r2      : to-h 198.51.100.1/24 2001:db8:2::1/64 (host to-r2 198.51.100.10)
        with hop: host to-m 192.0.2.10 -> m (192.0.2.1, forwards) -> r 100.64.0.1/24
    """

    def __init__(self, tag, routers=1, hop=False):
        if not re.fullmatch(r"[a-z0-9_]{1,24}", tag):
            raise ValueError(f"lab tag {tag!r}: 1-24 of a-z, 0-9, _")
        if routers not in (0, 1, 2) or (hop and routers != 1):
            raise ValueError("routers: 0, 1 or 2; a hop goes with one router")
        self.tag = tag
        self.name = f"vl-{tag}-{os.getpid()}"
        if any(lab.name == self.name for lab in _live):
            raise ValueError(f"lab {self.name} already running in this process")
        self.want_routers, self.want_hop = routers, hop
        self.namespaces = []
        self.procs = []  # Popen, in start order
        self.agents = []
        self.sites = []
        self.failures = []
        self.dir = None
        self._up = False

    # ---- lifecycle ----
    def __enter__(self):
        self.setup()
        return self

    def __exit__(self, exc_type, exc, tb):
        interrupted = exc_type is not None and issubclass(exc_type, (KeyboardInterrupt,
                                                                     SystemExit))
        failed = exc_type is not None and not interrupted
        self.teardown(keep=True if failed else (False if interrupted else None))
        return False

    def setup(self):
        remove_dead_runs()
        self.dir = tempfile.mkdtemp(prefix=f"{self.name}-")
        os.chmod(self.dir, 0o755)  # daemons that drop privileges read their files here
        _live.append(self)
        self._up = True
        if self.want_routers:
            self.netns("h")
        if self.want_hop:
            self._hop_site()
        else:
            for name in ("r", "r2")[:self.want_routers]:
                self.add_router(name)

    def teardown(self, keep=None):
        """keep: True keeps the directory, False removes it, None decides by the failures
        recorded and LAB_KEEP."""
        if not self._up:
            return
        self._up = False
        for p in reversed(self.procs):
            stop_process(p, grace=3)
        self.procs.clear()
        for ns in reversed(self.namespaces):
            _kill_namespace(ns)
        if self in _live:
            _live.remove(self)
        if keep is None:
            keep = bool(self.failures)
        if keep or os.environ.get("LAB_KEEP"):
            print(f"lab: kept {self.dir}", file=sys.stderr, flush=True)
            for a in self.agents:
                print(f"lab: agent log {a.log_path}", file=sys.stderr, flush=True)
        elif self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- topology ----
    def netns(self, node):
        """Creates namespace `<lab>-<node>` with lo up; its name."""
        ns = f"{self.name}-{node}"
        run([IP, "netns", "add", ns])
        self.namespaces.append(ns)
        run([IP, "-n", ns, "link", "set", "lo", "up"])
        return ns

    def link(self, ns_a, ns_b, addrs_a=(), addrs_b=(), if_a=None, if_b=None):
        """A veth pair between two namespaces, up, with the given addresses ("a.b.c.d/len";
        IPv6 ones added without duplicate detection so daemons can bind at once). Interface
        names default to `to-<node of the other end>`. Returns (if_a, if_b)."""
        if_a = if_a or "to-" + ns_b.rsplit("-", 1)[1]
        if_b = if_b or "to-" + ns_a.rsplit("-", 1)[1]
        run([IP, "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
             "netns", ns_b])
        for ns, ifname, addrs in ((ns_a, if_a, addrs_a), (ns_b, if_b, addrs_b)):
            for a in addrs:
                extra = ["nodad"] if ":" in a else []
                run([IP, "-n", ns, "addr", "add", a, "dev", ifname] + extra)
            run([IP, "-n", ns, "link", "set", ifname, "up"])
        return if_a, if_b

    def add_router(self, name="r2"):
        """A router namespace on a link of its own from the host; its Site. The first one
        carries the host's default routes."""
        rv4, hv4, rv6, hv6, l4, l6 = _SITES[name]
        ns = self.netns(name)
        host_if, router_if = self.link(self.host_ns, ns, (f"{hv4}/{l4}", f"{hv6}/{l6}"),
                                       (f"{rv4}/{l4}", f"{rv6}/{l6}"))
        site = Site(name, ns, host_if, router_if, rv4, hv4, rv6, hv6, rv4, rv6)
        if not self.sites:
            self._default_routes(self.host_ns, rv4, rv6)
        self.sites.append(site)
        return site

    def _hop_site(self):
        rv4, hv4, rv6, hv6, l4, l6 = _SITES["r"]
        hop = self.netns("m")
        host_if, _ = self.link(self.host_ns, hop, (f"{hv4}/{l4}", f"{hv6}/{l6}"),
                               (f"{rv4}/{l4}", f"{rv6}/{l6}"))
        far4, hop4, far6, hop6 = HOP_LINK
        r = self.netns("r")
        _, router_if = self.link(hop, r, (f"{hop4}/24", f"{hop6}/64"), (f"{far4}/24", f"{far6}/64"))
        for key in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"):
            self.ns(hop, ["sysctl", "-qw", key])
        self._default_routes(self.host_ns, rv4, rv6)
        self._default_routes(r, hop4, hop6)
        self.sites.append(Site("r", r, host_if, router_if, far4, hv4, far6, hv6, rv4, rv6, hop))

    def _default_routes(self, ns, v4, v6):
        run([IP, "-n", ns, "route", "add", "default", "via", v4])
        run([IP, "-n", ns, "-6", "route", "add", "default", "via", v6])

    # The first site under the names the single-router tests use.
    @property
    def host_ns(self):
        return f"{self.name}-h"

    @property
    def site(self):
        return self.sites[0]

    @property
    def router_ns(self):
        return self.site.ns

    @property
    def host_if(self):
        return self.site.host_if

    @property
    def router_if(self):
        return self.site.router_if

    def _ns(self, where):
        """A namespace name from a Site, a name, or None (the first router)."""
        if where is None:
            return self.router_ns
        return where.ns if isinstance(where, Site) else where

    # ---- silence ----
    def silence(self, ifname=None, ns=None):
        """Makes a host drop every packet on one of its links, both ways, with nftables inside
        its namespace: no FIN, no RST, nothing answered, as a host that lost power."""
        ns, ifname = ns or self.host_ns, ifname or self.host_if
        rules = (f"table inet vl_silent {{\n"
                 f"  chain in {{ type filter hook input priority -300; iifname \"{ifname}\" drop; }}\n"
                 f"  chain out {{ type filter hook output priority -300; oifname \"{ifname}\" drop; }}\n"
                 "}\n")
        self.ns(ns, ["nft", "-f", self.write(f"silent-{ns.rsplit('-', 1)[1]}.nft", rules)])

    def unsilence(self, ns=None):
        self.ns(ns or self.host_ns, ["nft", "delete", "table", "inet", "vl_silent"], check=False)

    # ---- running things ----
    def ns(self, ns, cmd, check=True, **kw):
        return run([IP, "netns", "exec", ns] + list(cmd), check=check, **kw)

    def host(self, cmd, check=True, **kw):
        return self.ns(self.host_ns, cmd, check=check, **kw)

    def router(self, cmd, check=True, site=None, **kw):
        return self.ns(self._ns(site), cmd, check=check, **kw)

    def popen(self, ns, cmd, env=None, name=None, **kw):
        """Starts a long-running process in namespace `ns` (None: this process's own) in a
        session of its own; teardown stops it. With `name`, standard output and error go to
        `<name>.log` in the lab directory unless given."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        if name and "stdout" not in kw:
            kw["stdout"] = open(self.path(f"{name}.log"), "w")
            kw.setdefault("stderr", subprocess.STDOUT)
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        argv = ([IP, "netns", "exec", ns] if ns else []) + list(cmd)
        p = subprocess.Popen(argv, env=full_env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def popen_host(self, cmd, **kw):
        return self.popen(self.host_ns, cmd, **kw)

    def stop(self, p, sig=signal.SIGTERM, grace=10):
        status = stop_process(p, sig, grace)
        if p in self.procs:
            self.procs.remove(p)
        return status

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=0o644):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ---- soft checks: every failure is listed at the end ----
    def expect(self, ok, what):
        log(f"{'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)
        return ok

    def finish(self):
        """The exit status of a run of soft checks: 0 when none failed."""
        if self.failures:
            log(f"{len(self.failures)} check(s) failed:")
            for f in self.failures:
                log(f"  - {f}")
            return 1
        log("all checks passed")
        return 0

    # ---- routers and the agent (see routers.py, agent.py) ----
    def start_bird(self, conf, site=None, name="bird"):
        from .routers import Bird
        return Bird(self, conf, self._ns(site), name)

    def start_frr(self, bgpd_conf, site=None, name="frr", daemons=("bgpd",)):
        from .routers import Frr
        return Frr(self, bgpd_conf, self._ns(site), name, daemons)

    def start_exabgp(self, neighbors, site=None, name="exabgp"):
        from .routers import ExaBgp
        return ExaBgp(self, neighbors, self._ns(site), name)

    def start_openbgpd(self, conf, site=None, name="openbgpd"):
        from .routers import OpenBgpd
        return OpenBgpd(self, conf, self._ns(site), name)

    def capture(self, ns=None, ifname=None, name="capture", filt="tcp port 179"):
        """tcpdump on `ifname` of `ns` (default: the first router's link), to a pcap file."""
        from .capture import Capture
        ns = self._ns(ns)
        if ifname is None and ns != self.router_ns:
            raise ValueError("capture: name the interface outside the first router")
        return Capture(self, ns, ifname or self.router_if, name, filt)
