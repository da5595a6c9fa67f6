"""Throwaway network labs for the benchmarks: namespaces joined by veth pairs, BIRD and ExaBGP
as real routers, packet captures on the veths. Every name carries the "vbe" prefix and a random
tag, every process is recorded by PID, and teardown deletes only what this lab created."""
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time


def sh(cmd, timeout=30, check=True):
    """Runs a shell command; returns its stdout."""
    r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: exit {r.returncode}: {r.stderr.strip()}")
    return r.stdout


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


class Lab:
    def __init__(self, tag=None):
        self.tag = tag or "vbe" + secrets.token_hex(2)
        self.dir = tempfile.mkdtemp(prefix=self.tag + "-")
        self.namespaces = []
        self.procs = []  # (Popen, name)
        self.pidfiles = []

    # --- topology -----------------------------------------------------------------------
    def netns(self, short):
        name = f"{self.tag}-{short}"
        sh(f"ip netns add {name}")
        self.namespaces.append(name)
        sh(f"ip -n {name} link set lo up")
        return name

    def link(self, ns1, addr1, ns2, addr2, plen=24):
        """A veth pair between two namespaces; returns the two interface names."""
        n = len([1 for _ in self.namespaces]) + secrets.randbelow(1000)
        a, b = f"{self.tag}{n}a", f"{self.tag}{n}b"
        sh(f"ip link add {a} netns {ns1} type veth peer name {b} netns {ns2}")
        sh(f"ip -n {ns1} addr add {addr1}/{plen} dev {a} && ip -n {ns1} link set {a} up")
        sh(f"ip -n {ns2} addr add {addr2}/{plen} dev {b} && ip -n {ns2} link set {b} up")
        return a, b

    def path(self, name):
        return os.path.join(self.dir, name)

    # --- processes ----------------------------------------------------------------------
    def spawn(self, ns, argv, name, env=None, stdin=subprocess.DEVNULL, stdout=None):
        """Starts argv inside namespace ns; its output goes to a file named after it."""
        out = stdout or open(self.path(name + ".out"), "wb")
        full = ["ip", "netns", "exec", ns] + list(argv)
        p = subprocess.Popen(full, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)
        self.procs.append((p, name))
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(5)

    def close(self):
        for p, _ in reversed(self.procs):
            try:
                self.stop(p, wait=5)
            except Exception:
                pass
        for pf in self.pidfiles:
            try:
                pid = int(open(pf).read().strip())
                os.kill(pid, signal.SIGKILL)
            except Exception:
                pass
        for ns in self.namespaces:
            # Whatever still runs in the namespace was started by this lab.
            for pid in sh(f"ip netns pids {ns}", check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except Exception:
                    pass
            sh(f"ip netns del {ns}", check=False)
        if not os.environ.get("VBE_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Bird:
    """BIRD 2 in a namespace with its own control socket."""

    def __init__(self, lab, ns, name, config):
        self.lab, self.ns, self.name = lab, ns, name
        self.conf = lab.path(name + ".conf")
        self.sock = lab.path(name + ".ctl")
        self.pid = lab.path(name + ".pid")
        with open(self.conf, "w") as f:
            f.write(config)
        lab.pidfiles.append(self.pid)
        sh(f"ip netns exec {ns} bird -c {self.conf} -s {self.sock} -P {self.pid}")
        deadline = time.time() + 10
        while time.time() < deadline:
            if os.path.exists(self.sock) and "ready" in self.birdc("show status", check=False):
                return
            time.sleep(0.05)
        raise RuntimeError(f"bird {name} did not start")

    def birdc(self, cmd, check=True, timeout=30):
        return sh(f"birdc -s {self.sock} {cmd}", check=check, timeout=timeout)

    def imported(self, proto):
        """Routes imported from protocol proto, and whether its session is Established."""
        out = self.birdc(f"show protocols all {proto}", check=False)
        est = "Established" in out
        n = 0
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Routes:"):
                n = int(line.split()[1])
        return n, est


class Capture:
    """tcpdump on one interface of a namespace, written to a pcap file."""

    def __init__(self, lab, ns, iface, name, filt="tcp port 179"):
        self.file = lab.path(name + ".pcap")
        self.lab = lab
        self.proc = lab.spawn(ns, ["tcpdump", "-i", iface, "-s", "0", "-U", "-n", "--immediate-mode", "-B", "65536", "-w", self.file,
                                   "--time-stamp-precision=nano", filt], name)
        deadline = time.time() + 10
        log = lab.path(name + ".out")
        while time.time() < deadline:
            if os.path.exists(log) and b"listening on" in open(log, "rb").read():
                return
            time.sleep(0.02)
        raise RuntimeError("tcpdump did not start")

    def stop(self):
        time.sleep(0.2)
        self.lab.stop(self.proc, signal.SIGINT)
        return self.file


class PerfEvents:
    """perf record of a few tracepoints on the monotonic clock, of one process (every thread)
    or system-wide. Times are returned on the real-time clock."""

    def __init__(self, lab, events, name, filt=None, pid=None):
        self.file = lab.path(name + ".data")
        self.lab = lab
        argv = ["perf", "record", "-q", "-k", "mono", "-o", self.file]
        argv += ["-p", str(pid)] if pid else ["-a"]
        for e in events:
            argv += ["-e", e]
        if filt:
            argv += ["--filter", filt]
        out = open(lab.path(name + ".out"), "wb")
        self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        lab.procs.append((self.proc, name))
        time.sleep(1.0)  # perf needs a moment to open its events
        if self.proc.poll() is not None:
            raise RuntimeError("perf record failed: " + open(lab.path(name + ".out")).read())

    def stop(self):
        self.lab.stop(self.proc, signal.SIGINT, wait=60)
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


class BirdCtl:
    """A persistent connection to BIRD's control socket: one query costs a round trip, not a
    birdc process."""

    def __init__(self, path):
        import socket as _s
        self.s = _s.socket(_s.AF_UNIX, _s.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self._reply()

    def _reply(self):
        lines = []
        while True:
            while b"\n" not in self.buf:
                chunk = self.s.recv(65536)
                if not chunk:
                    raise RuntimeError("bird control socket closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            lines.append(text)
            if len(text) >= 5 and text[:4].isdigit() and text[4] == " ":
                return lines

    def query(self, cmd):
        self.s.sendall(cmd.encode() + b"\n")
        return self._reply()

    def imported(self, proto):
        n, est = 0, False
        for line in self.query(f"show protocols all {proto}"):
            body = line[5:] if len(line) > 4 and line[:4].isdigit() else line
            body = body.strip()
            if "Established" in body:
                est = True
            if body.startswith("Routes:"):
                n = int(body.split()[1])
        return n, est

    def close(self):
        self.s.close()
