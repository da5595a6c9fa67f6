"""What the benchmarks read of a running process from outside (/proc, perf tracepoints, a
bare HTTP request) and the VIPs they configure."""
import ipaddress
import os
import signal
import socket
import subprocess
import time


def vip(i):
    """App i's VIP: /32s from 198.18.0.0/15, the benchmarking range."""
    return f"{ipaddress.IPv4Address(int(ipaddress.IPv4Address('198.18.0.0')) + i)}/32"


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


def mono_minus_real():
    """CLOCK_MONOTONIC - CLOCK_REALTIME, taken as the tightest of a few paired readings.
    perf stamps events on the monotonic clock, tcpdump on the real-time clock."""
    best = None
    for _ in range(50):
        a = time.time()
        m = time.clock_gettime(time.CLOCK_MONOTONIC)
        b = time.time()
        if best is None or b - a < best[0]:
            best = (b - a, m - (a + b) / 2)
    return best[1]


class PerfEvents:
    """perf record of a few tracepoints on the monotonic clock, of one process (every thread)
    or system-wide, started by the lab (so teardown stops it). Times are returned on the
    real-time clock."""

    def __init__(self, lab, events, name, filt=None, pid=None):
        self.file = lab.path(name + ".data")
        self.lab = lab
        argv = ["perf", "record", "-q", "-k", "mono", "-o", self.file]
        argv += ["-p", str(pid)] if pid else ["-a"]
        for e in events:
            argv += ["-e", e]
        if filt:
            argv += ["--filter", filt]
        self.proc = lab.popen(None, argv, name=name)
        time.sleep(1.0)  # perf needs a moment to open its events
        if self.proc.poll() is not None:
            raise RuntimeError("perf record failed: " + lab.read(name + ".log"))

    def stop(self):
        self.lab.stop(self.proc, signal.SIGINT, 60)
        offset = mono_minus_real()
        out = subprocess.run(["perf", "script", "-i", self.file, "-F", "pid,tid,time,event,trace",
                              "--ns"], capture_output=True, text=True, timeout=600).stdout
        events = []
        for line in out.splitlines():
            # "  1234/1235 1138.881627123: syscalls:sys_enter_bind: fd: 0x..., ..."
            parts = line.split(None, 3)
            if len(parts) < 4:
                continue
            try:
                pid, tid = (int(x) for x in parts[0].split("/"))
                t = float(parts[1].rstrip(":")) - offset
            except ValueError:
                continue
            events.append((t, pid, tid, parts[2].rstrip(":"), parts[3]))
        return events


API = ("127.0.0.1", 18080)


def config(apps, interval="1s", *, state_dir, first_connect_delay=None):
    """The agent's configuration for a benchmark: `apps` as (name, vip, [monitors]), the
    control API on API, no cleanup within a run. `state_dir`: where the host-state journal
    goes, a folder of the driver's lab (the agent's default is the host's own /run/vipagent);
    `first_connect_delay`: the peer's setting (default: the agent's, 5-9 s)."""
    from netlab import agent_config, app
    return agent_config(apps=[app(n, v, m) for n, v, m in apps], monitor_interval=interval,
                        listen=f"{API[0]}:{API[1]}", cleanup_timer="15m",
                        extra_agent=f"state_dir: {state_dir}",
                        extra_bgp=(f"first_connect_delay: {first_connect_delay}"
                                   if first_connect_delay else ""))
