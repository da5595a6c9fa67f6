"""What the agent owns in its host namespace (loopback addresses, NAT rules), read with the
real tools, and small services whose ports the agent's monitors watch."""

import os
import re
import signal
import subprocess
import sys

from .core import wait_for


def lo_lines(lab, ns=None):
    """`ip -o addr show dev lo`, one line per address."""
    return lab.ns(ns or lab.host_ns, ["ip", "-o", "addr", "show", "dev", "lo"]).stdout.splitlines()


def on_lo(lab, prefix, label=None, ns=None):
    """Whether `prefix` is bound to lo (with the IPv4 label `label`, when given)."""
    for line in lo_lines(lab, ns):
        if re.search(rf"\binet6? {re.escape(prefix)} ", line):
            return label is None or re.search(rf"\s{re.escape(label)}(\\|\s|$)", line) is not None
    return False


def loopback_addrs(lab, ns=None):
    """{address/len: IPv4 label or ""} of lo, apart from the loopback's own addresses."""
    addrs = {}
    for line in lo_lines(lab, ns):
        f = line.split()
        if len(f) > 3 and f[2] in ("inet", "inet6") and f[3] not in ("127.0.0.1/8", "::1/128"):
            label = f[-1] if f[2] == "inet" and f[-1].startswith("lo:") else ""
            addrs[f[3]] = label
    return addrs


def nat_rules(lab, ns=None):
    """The rules of the nat table's PREROUTING chain, as `iptables -S` prints them."""
    out = lab.ns(ns or lab.host_ns, ["iptables", "-t", "nat", "-S", "PREROUTING"]).stdout
    return [line for line in out.splitlines() if line.startswith("-A ")]


def dnat_rules(lab, vip_address, ns=None):
    return [r for r in nat_rules(lab, ns) if f"-d {vip_address}/" in r and "DNAT" in r]


class Service:
    """A process that holds a TCP (and optionally answers HTTP) or UDP port in a namespace
    (the host's by default), so the agent's port monitor passes while it runs."""

    def __init__(self, lab, port, proto="tcp", http_text=None, ns=None):
        self.lab, self.port, self.proto, self.http_text = lab, port, proto, http_text
        self.ns = ns or lab.host_ns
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
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    f"s.bind(('::', {self.port}))\n{listen}\ntime.sleep(3600)\n")
            cmd = [sys.executable, "-c", code]
        self.proc = self.lab.popen(self.ns, cmd, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        flag = "-ltnH" if self.proto == "tcp" else "-lunH"
        wait_for(lambda: self.lab.ns(self.ns, ["ss", flag, f"sport = :{self.port}"]).stdout.strip(),
                 10, what=f"{self.proto} port {self.port} held")
        return self

    def stop(self):
        if self.proc:
            self.lab.stop(self.proc, signal.SIGTERM, 5)
        self.proc = None


_HOLDER = """import resource, socket, sys, time
ports = [int(p) for p in sys.argv[2:]]
resource.setrlimit(resource.RLIMIT_NOFILE, (len(ports) + 64, len(ports) + 64))
held = []
for p in ports:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], p)); s.listen(16); held.append(s)
print("ready", flush=True)
time.sleep(3600)
"""


def hold_ports(lab, ports, ns=None, address="::"):
    """One process holding many TCP ports (listening) until the lab ends; returns it once
    every port is held."""
    p = lab.popen(ns or lab.host_ns, [sys.executable, "-c", _HOLDER, address] +
                  [str(x) for x in ports], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                  text=True)
    if p.stdout.readline().strip() != "ready":
        raise RuntimeError("port holder did not start")
    return p
