"""The agent under test: its configuration file, the processes around it (port holders) and
what is read of it from outside (/proc, the HTTP API)."""
import ctypes
import ipaddress
import os
import socket
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_home_netns = os.open("/proc/self/ns/net", os.O_RDONLY)


def enter_netns(name):
    """Moves the calling thread into namespace `name` (None: back to where it started)."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY) if name else _home_netns
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        if name:
            os.close(fd)


def vip(i):
    """App i's VIP: /32s from 198.18.0.0/15, the benchmarking range."""
    return f"{ipaddress.IPv4Address(int(ipaddress.IPv4Address('198.18.0.0')) + i)}/32"


def config(apps, interval="1s", listen="127.0.0.1:18080", local_ip="192.0.2.10",
           peer_ip="192.0.2.1", extra_apps=""):
    """apps: list of (name, vip, [monitor texts])."""
    lines = ["agent:", f"  listen_addr: {listen}", f"  monitor_interval: {interval}",
             "  cleanup_timer: 15m", "bgp:", "  local_as: 65001", "  peer_as: 65000",
             f"  local_ip: {local_ip}", f"  peer_ip: {peer_ip}", "apps:"]
    for name, v, mons in apps:
        lines.append(f"  - name: {name}")
        lines.append(f"    vip: {v}")
        lines.append("    monitors: [" + ", ".join(mons) + "]")
    if not apps:
        lines[-1] = "apps: []"
    return "\n".join(lines) + "\n" + extra_apps


ROUTER = """router id 192.0.2.1;
protocol device { }
protocol bgp agent {
  local 192.0.2.1 as 65000; neighbor 192.0.2.10 as 65001; passive on; multihop;
  error wait time 1,5;
  ipv4 { import all; export none; };
}
"""

HOLDER = """import resource, socket, sys, time
ports = [int(p) for p in sys.argv[1:]]
resource.setrlimit(resource.RLIMIT_NOFILE, (len(ports) + 64, len(ports) + 64))
held = []
for p in ports:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", p)); s.listen(4); held.append(s)
print("ready", flush=True)
time.sleep(3600)
"""


def proc_status(pid):
    d = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        d[k] = v.strip()
    return d


def cpu_seconds(pid):
    """(own user+system, waited-for children user+system) in seconds."""
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return (int(f[11]) + int(f[12])) / tck, (int(f[13]) + int(f[14])) / tck


def http_get(host, port, path, timeout=2.0):
    """Status code of GET path, or None when nothing answers."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            head = s.recv(64)
            return int(head.split()[1]) if head.startswith(b"HTTP/") else None
    except (OSError, ValueError, IndexError):
        return None
