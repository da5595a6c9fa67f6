"""Real routers in a lab's router namespaces, each with its own control socket under the lab
directory, and what each holds: BIRD 2, FRR (zebra + bgpd, optionally bfdd), ExaBGP as a
collector of raw messages, OpenBGPD. Every router offers `established(...)`, `route(prefix)`
(its attributes, None when absent), `prefixes()` (what it holds from the agent), `stop()` and
`start()` (a restart keeps its configuration). Configuration builders that fit the lab's
addresses come last."""

import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess

from .core import Site, wait_for

HOST_V4, ROUTER_V4 = "192.0.2.10", "192.0.2.1"
HOST_V6, ROUTER_V6 = "2001:db8::10", "2001:db8::1"
_PREFIX = re.compile(r"^([0-9a-f.:]+/\d+)\s")


def _decode(out):
    """A router's JSON answer; {} for an empty or broken one (the router is not ready)."""
    try:
        return json.loads(out) if out.strip() else {}
    except json.JSONDecodeError:
        return {}


class _Daemon:
    """A router process (or several) started in a namespace and stopped by the lab."""

    def __init__(self, lab, ns, name):
        self.lab, self.ns, self.name = lab, ns, name
        self.procs = []

    def _spawn(self, argv, log, env=None):
        p = self.lab.popen(self.ns, argv, env=env, stdout=open(self.lab.path(log), "a"),
                           stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    @property
    def proc(self):
        return self.procs[0] if self.procs else None

    def stop(self, sig=signal.SIGTERM):
        for p in reversed(self.procs):
            self.lab.stop(p, sig)
        self.procs.clear()

    def running(self):
        return bool(self.procs) and all(p.poll() is None for p in self.procs)


class Bird(_Daemon):
    """BIRD 2 in the foreground; `conf` is a complete bird.conf (a `log` line to
    `<name>.log` is added unless it has one)."""

    def __init__(self, lab, conf, ns, name="bird"):
        super().__init__(lab, ns, name)
        self.sock = lab.path(f"{name}.ctl")
        if not re.search(r"^\s*log ", conf, re.M):
            conf = f'log "{lab.path(name + ".log")}" all;\n' + conf
        self.conf = lab.write(f"{name}.conf", conf)
        self.start()

    def start(self):
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self._spawn(["bird", "-f", "-c", self.conf, "-s", self.sock,
                     "-P", self.lab.path(f"{self.name}.pid")], f"{self.name}.out")
        wait_for(lambda: os.path.exists(self.sock) and
                 self.cmd("show status", check=False).returncode == 0, 10,
                 what="BIRD's control socket")
        return self

    def cmd(self, command, check=True):
        """birdc's answer to one command (words split on spaces)."""
        return self.lab.ns(self.ns, ["birdc", "-s", self.sock] + command.split(), check=check)

    def text(self, command):
        return self.cmd(command, check=False).stdout

    def protocol(self, name="agent"):
        """The `show protocols all NAME` text (state, last error, counters)."""
        return self.text(f"show protocols all {name}")

    def established(self, name="agent"):
        return "Established" in self.text(f"show protocols {name}")

    def session(self, name="agent"):
        """The protocol as `show protocols` lists it: {"state": "up", "since":
        "06:26:41.961", "info": "Established"}; empty texts while BIRD does not answer."""
        for line in self.text(f"show protocols {name}").splitlines():
            parts = line.split(None, 5)
            if len(parts) >= 5 and parts[0] == name:
                info = parts[5].split() if len(parts) > 5 else []
                return {"state": parts[3], "since": parts[4], "info": info[0] if info else ""}
        return {"state": "", "since": "", "info": ""}

    def route(self, prefix, table=None):
        """Attributes of the route for exactly `prefix`, or None: 'gateway' and every 'BGP.x'
        line without its prefix (as_path, next_hop, local_pref, community, origin...)."""
        out = self.text(f"show route {prefix} all" + (f" table {table}" if table else ""))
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

    def prefixes(self, protocol="agent"):
        """The prefixes BIRD holds from `protocol`."""
        out = set()
        for line in self.text(f"show route protocol {protocol}").splitlines():
            m = _PREFIX.match(line)
            if m:
                out.add(str(ipaddress.ip_network(m.group(1), strict=False)))
        return out

    def imported(self, protocol="agent"):
        """(routes imported from `protocol`, whether its session is Established)."""
        return _imported(self.protocol(protocol).splitlines())

    def ctl(self):
        """A persistent connection to the control socket, for tight polling loops."""
        return BirdCtl(self.sock)


def _imported(lines):
    n, est = 0, False
    for line in lines:
        body = line[5:] if len(line) > 4 and line[:4].isdigit() else line
        body = body.strip()
        est = est or "Established" in body
        if body.startswith("Routes:"):
            n = int(body.split()[1])
    return n, est


class BirdCtl:
    """BIRD's control protocol over one connection: a query costs a round trip, not a birdc
    process."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self._reply()

    def _reply(self):
        lines = []
        while True:
            while b"\n" not in self.buf:
                chunk = self.s.recv(65536)
                if not chunk:
                    raise RuntimeError("BIRD's control socket closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            lines.append(text)
            if len(text) >= 5 and text[:4].isdigit() and text[4] == " ":
                return lines

    def query(self, cmd):
        self.s.sendall(cmd.encode() + b"\n")
        return self._reply()

    def imported(self, protocol="agent"):
        return _imported(self.query(f"show protocols all {protocol}"))

    def has_route(self, prefix):
        return any(prefix in line for line in self.query(f"show route {prefix}"))

    def close(self):
        self.s.close()


class Frr(_Daemon):
    """FRR's zebra and the given daemons (bgpd; bfdd for BFD) as user frr, with their own
    sockets in `<name>/`; `bgpd_conf` is a complete bgpd configuration."""

    def __init__(self, lab, bgpd_conf, ns, name="frr", daemons=("bgpd",)):
        super().__init__(lab, ns, name)
        self.dir = lab.path(name)
        os.makedirs(self.dir, exist_ok=True)
        shutil.chown(self.dir, "frr", "frr")
        os.chmod(self.dir, 0o775)
        self.confs = {"zebra": lab.write(f"{name}/zebra.conf", "hostname zebra\n")}
        for d in daemons:
            self.confs[d] = lab.write(f"{name}/{d}.conf", bgpd_conf if d == "bgpd" else
                                      f"hostname {d}\n")
        for p in self.confs.values():
            shutil.chown(p, "frr", "frr")
        self.zsock = os.path.join(self.dir, "zserv.api")
        self.daemons = ("zebra",) + tuple(daemons)
        self.start()

    def start(self):
        common = ["--vty_socket", self.dir, "-z", self.zsock, "-P", "0", "-u", "frr", "-g", "frr",
                  "--log", f"file:{self.dir}/frr.log"]
        for d in self.daemons:
            self._spawn([f"/usr/lib/frr/{d}", "-f", self.confs[d], "-i",
                         f"{self.dir}/{d}.pid"] + common, f"{self.name}/{d}.out")
            vty = self.zsock if d == "zebra" else os.path.join(self.dir, f"{d}.vty")
            wait_for(lambda: os.path.exists(vty), 10, what=f"FRR {d} socket")
        # Until zebra knows the connected networks, bgpd may find a directly connected peer
        # unreachable and close its session (seen once under load).
        wait_for(lambda: self.json("show ip route connected json"), 10,
                 what="FRR's connected routes")
        return self

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)
        for f in os.listdir(self.dir):
            if f.endswith((".vty", ".api")):
                os.unlink(os.path.join(self.dir, f))

    def vtysh(self, command, check=True):
        return self.lab.ns(self.ns, ["vtysh", "--vty_socket", self.dir, "-c", command], check=check)

    def json(self, command):
        return _decode(self.vtysh(command, check=False).stdout)

    def neighbor(self, address=HOST_V4):
        return self.json(f"show bgp neighbors {address} json").get(address, {})

    def established(self, address=HOST_V4):
        return self.neighbor(address).get("bgpState") == "Established"

    def route(self, prefix, afi=None):
        """The first path of `show bgp <afi> unicast PREFIX json`, or None."""
        afi = afi or ("ipv6" if ":" in prefix else "ipv4")
        paths = self.json(f"show bgp {afi} unicast {prefix} json").get("paths") or []
        return paths[0] if paths else None

    def prefixes(self, afi="ipv4"):
        return set((self.json(f"show bgp {afi} unicast json").get("routes") or {}).keys())


class ExaBgp(_Daemon):
    """ExaBGP as a passive collector: every message it sees, with raw bytes, as JSON lines.
    `neighbors` is the text of the neighbour blocks; each needs NEIGHBOR_API (see
    exabgp_neighbor)."""

    NEIGHBOR_API = ("api { processes [ collector ]; "
                    "receive { packets; parsed; open; update; notification; } }")

    def __init__(self, lab, neighbors, ns, name="exabgp"):
        super().__init__(lab, ns, name)
        self.out = lab.path(f"{name}.jsonl")
        open(self.out, "w").close()
        collector = lab.write(f"{name}-collector.py",
                              "import sys\n"
                              "out = open(sys.argv[1], 'a')\n"
                              "for line in sys.stdin:\n"
                              "    out.write(line)\n"
                              "    out.flush()\n")
        self.conf = lab.write(f"{name}.conf",
                              f"process collector {{\n  run /usr/bin/python3 {collector} {self.out};\n"
                              f"  encoder json;\n}}\n{neighbors}\n")
        self.start()

    def start(self):
        # Debian's exabgp lives in /usr/bin/python3's packages; it must not drop to its own
        # user nor want the named pipes of its CLI.
        env = {"exabgp_daemon_drop": "false", "exabgp_api_cli": "false",
               "exabgp_log_destination": "stdout"}
        self._spawn(["exabgp", self.conf], f"{self.name}.log", env=env)
        return self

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


class OpenBgpd(_Daemon):
    """OpenBGPD's bgpd in the foreground (-d). It chroots to /run/openbgpd, which every lab
    shares: it is created when missing and left in place, as another lab's bgpd may be using
    it. `conf` is a complete bgpd.conf; its `socket` line must name `sock` (openbgpd_conf
    writes it)."""

    CHROOT = "/run/openbgpd"

    def __init__(self, lab, conf, ns, name="openbgpd"):
        super().__init__(lab, ns, name)
        self.sock = lab.path(f"{name}.sock")
        self.conf = lab.write(f"{name}.conf", conf.replace("@SOCKET@", self.sock), mode=0o600)
        os.makedirs(self.CHROOT, exist_ok=True)
        self.start()

    def start(self):
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self._spawn(["bgpd", "-d", "-f", self.conf], f"{self.name}.log")
        wait_for(lambda: os.path.exists(self.sock) and
                 self.ctl(["show", "summary"]).returncode == 0, 15, what="bgpd's control socket")
        return self

    def ctl(self, words, json_out=False):
        return self.lab.ns(self.ns, ["bgpctl", "-s", self.sock] + (["-j"] if json_out else []) +
                           list(words), check=False)

    def json(self, words):
        return _decode(self.ctl(words, json_out=True).stdout)

    def neighbor(self, address=HOST_V4):
        for n in self.json(["show", "neighbor", address]).get("neighbors", []):
            if n.get("remote_addr") == address:
                return n
        return {}

    def established(self, address=HOST_V4):
        return self.neighbor(address).get("state") == "Established"

    def rib(self, *words):
        return self.json(["show", "rib", "detail"] + list(words)).get("rib", [])

    def route(self, prefix):
        """The RIB entry for exactly `prefix` (prefix, aspath, exit_nexthop, origin,
        communities...), or None."""
        for r in self.rib(prefix):
            if r.get("prefix") == str(ipaddress.ip_network(prefix, strict=False)):
                return r
        return None

    def prefixes(self):
        return {r.get("prefix") for r in self.rib()}


# ---- configurations that fit the lab ----
def _site(site):
    return site or Site("r", "", "", "", ROUTER_V4, HOST_V4, ROUTER_V6, HOST_V6, ROUTER_V4,
                        ROUTER_V6)


def bird_conf(local_as=65000, agent_as=65001, ipv6=False, kernel=False, extra="", site=None,
              name="agent", multihop=None):
    """BIRD 2 waiting for the agent (passive), importing everything it sends, exporting
    nothing to it. `kernel` also installs the received routes in the router namespace's
    table, so traffic for a VIP reaches the host. A site behind a routed hop (or
    multihop=True) makes the session multi-hop."""
    s = _site(site)
    if ipv6:
        session = (f"  local {s.router_v6} as {local_as};\n  neighbor {s.host_v6} as {agent_as};\n"
                   "  ipv6 { import all; export none; };\n")
    else:
        session = (f"  local {s.router_v4} as {local_as};\n  neighbor {s.host_v4} as {agent_as};\n"
                   "  ipv4 { import all; export none; };\n")
    if multihop if multihop is not None else s.multihop:
        session += "  multihop;\n"
    family = "ipv6" if ipv6 else "ipv4"
    kern = (f"protocol kernel {{ {family} {{ export where proto = \"{name}\"; }}; }}\n"
            if kernel else "")
    return (f"router id {s.router_v4};\n"
            "protocol device {}\n"
            "protocol direct { ipv4; ipv6; }\n"
            f"{kern}"
            f"protocol bgp {name} {{\n"
            f"{session}"
            "  passive on;\n"
            "  error wait time 1,5;\n"
            f"{extra}"
            "}\n")


def frr_conf(local_as=65000, agent_as=65001, neighbor=None, afi="ipv4", site=None, extra=""):
    """FRR bgpd waiting for the agent, accepting its routes, sending it none."""
    s = _site(site)
    neighbor = neighbor or (s.host_v6 if afi == "ipv6" else s.host_v4)
    hop = f" neighbor {neighbor} ebgp-multihop 255\n" if s.multihop else ""
    return ("hostname lab\n"
            f"router bgp {local_as}\n"
            f" bgp router-id {s.router_v4}\n"
            " no bgp ebgp-requires-policy\n"
            " no bgp default ipv4-unicast\n"
            f" neighbor {neighbor} remote-as {agent_as}\n"
            f" neighbor {neighbor} passive\n"
            f"{hop}{extra}"
            f" address-family {afi} unicast\n"
            f"  neighbor {neighbor} activate\n"
            f"  neighbor {neighbor} route-map NONE out\n"
            " exit-address-family\n"
            "route-map NONE deny 10\n")


def exabgp_neighbor(agent_as, local_as=65000, families="ipv4 unicast;", site=None):
    s = _site(site)
    return (f"neighbor {s.host_v4} {{\n"
            f"  router-id {s.router_v4};\n"
            f"  local-address {s.router_v4};\n"
            f"  local-as {local_as};\n"
            f"  peer-as {agent_as};\n"
            "  passive true;\n"
            "  listen 179;\n"
            f"  family {{ {families} }}\n"
            f"  {ExaBgp.NEIGHBOR_API}\n"
            "}\n")


def openbgpd_conf(local_as=65000, agent_as=65001, ipv6=False, site=None, extra=""):
    """OpenBGPD waiting for the agent, taking its routes, sending none, touching no FIB."""
    s = _site(site)
    neighbor, family = (s.host_v6, "IPv6") if ipv6 else (s.host_v4, "IPv4")
    listen = s.router_v6 if ipv6 else s.router_v4
    return (f"AS {local_as}\n"
            f"router-id {s.router_v4}\n"
            'socket "@SOCKET@"\n'
            f"listen on {listen}\n"
            "fib-update no\n"
            f"neighbor {neighbor} {{\n"
            f"  remote-as {agent_as}\n"
            "  multihop 255\n"
            "  passive\n"
            f"  announce {family} unicast\n"
            f"{extra}"
            "}\n"
            "allow from any\n"
            "deny to any\n")


__all__ = ["Bird", "BirdCtl", "Frr", "ExaBgp", "OpenBgpd", "bird_conf", "frr_conf",
           "exabgp_neighbor", "openbgpd_conf"]
