#!/usr/bin/env python3
"""Item 12: registrations per second over the control API. 20 clients, each on one keep-alive
connection, register disjoint apps without NAT (no monitors) until N apps are held, with a
BIRD router holding an Established session. Measured: the overall rate and the rate over the
last tenth (the rate near N apps, where a per-registration cost that grows with the VIPs on lo
shows). Then a Consul-like pass: the same apps registered again (each an Add of an app held
already) under strace, counting the address and route dumps the agent asks the kernel for;
and the dumps of 1,000 new registrations for comparison.

    register_rate.py --agent BINARY [--apps 10000] [--clients 20] [--label main]
"""
import argparse
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, agent_config, app, bird_conf, enter_netns  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--apps", type=int, default=10000)
ap.add_argument("--clients", type=int, default=20)
ap.add_argument("--pass-apps", type=int, default=10000, help="apps in the repeated pass")
ap.add_argument("--label", default="")
a = ap.parse_args()
PORT = 18080
STEP = 10  # answers per time stamp


def read_response(s, buf):
    """One HTTP/1.1 response off a keep-alive socket; returns (status, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        rest += chunk
    return status, rest[length:]


def client(args):
    """Registers apps [first, last) one request at a time; returns (statuses, stamps): a
    monotonic time stamp after every STEP-th answer."""
    first, last, tag = args
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    buf = b""
    statuses = {}
    stamps = []
    for i in range(first, last):
        req = (f"GET /register?name={tag}{i:06d}&vip={ag.vip(i).replace('/', '%2F')} HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\n\r\n").encode()
        s.sendall(req)
        status, buf = read_response(s, buf)
        statuses[status] = statuses.get(status, 0) + 1
        if (i - first + 1) % STEP == 0:
            stamps.append(time.monotonic())
    s.close()
    return statuses, stamps


def register(first, last, tag="app"):
    """`clients` processes register [first, last) between them; (seconds, statuses, stamps)."""
    n = last - first
    per = (n + a.clients - 1) // a.clients
    jobs = [(first + k * per, min(last, first + (k + 1) * per), tag) for k in range(a.clients)]
    jobs = [j for j in jobs if j[0] < j[1]]
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(len(jobs)) as pool:
        start = time.monotonic()
        results = pool.map(client, jobs)
        took = time.monotonic() - start
    statuses, stamps = {}, []
    for st, sp in results:
        for k, v in st.items():
            statuses[k] = statuses.get(k, 0) + v
        stamps += sp
    return took, statuses, sorted(stamps), start


def dumps_during(pid, fn):
    """fn() with every thread of the agent under strace; the RTM_GETADDR, RTM_GETROUTE and
    RTM_NEWADDR requests the agent sent meanwhile."""
    out = f"/tmp/register-rate-{os.getpid()}.strace"
    tids = os.listdir(f"/proc/{pid}/task")
    argv = ["strace", "-qq", "-f", "-e", "trace=sendto,sendmsg", "-o", out]
    for t in tids:
        argv += ["-p", t]
    tracer = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    time.sleep(2)  # attached
    result = fn()
    time.sleep(1)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    text = open(out, errors="replace").read()
    os.remove(out)
    # RTM_NEWADDR (binding VIPs to lo) shows that the trace saw the agent's netlink traffic.
    return result, {k: text.count(k) for k in ("RTM_GETADDR", "RTM_GETROUTE", "RTM_NEWADDR")}


results = {"label": a.label, "apps": a.apps, "clients": a.clients}
with Lab("bench_reg") as lab:
    an = lab.host_ns
    router = lab.start_bird(bird_conf(multihop=True), name="router")
    ctl = router.ctl()
    conf = lab.write("agent.yaml", agent_config(
        apps=[app("anchor", "203.0.113.254/32")], listen=f"127.0.0.1:{PORT}",
        cleanup_timer="15m", extra_agent=f"max_apps: 1000000\nstate_dir: {lab.path('state')}"))
    p = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"], name="agent")
    deadline = time.time() + 60
    while time.time() < deadline and ctl.imported("agent")[0] < 1:
        time.sleep(0.1)
    enter_netns(an)
    while time.time() < deadline and ag.http_get("127.0.0.1", PORT, "/info") != 200:
        time.sleep(0.1)

    took, statuses, stamps, start = register(0, a.apps)

    def rate(lo, hi):
        """Registrations per second between the lo-th and hi-th fraction of all stamps: the
        sorted stamps of every client, each STEP registrations after the one before."""
        i, j = int(len(stamps) * lo), min(len(stamps) - 1, int(len(stamps) * hi))
        return (j - i) * STEP / (stamps[j] - stamps[i]) if j > i else None

    results["register"] = {"seconds": took, "per_s": a.apps / took, "statuses": statuses,
                           "first_tenth_per_s": rate(0.0, 0.1),
                           "last_tenth_per_s": rate(0.9, 1.0)}
    print(results["register"], flush=True)

    n = min(a.pass_apps, a.apps)
    (ptook, pstatuses, _, _), pdumps = dumps_during(p.pid, lambda: register(0, n))
    results["repeat_pass"] = {"apps": n, "seconds_under_strace": ptook, "statuses": pstatuses,
                              "dumps": pdumps}
    print(results["repeat_pass"], flush=True)

    (ntook, nstatuses, _, _), ndumps = dumps_during(
        p.pid, lambda: register(a.apps, a.apps + 1000))
    results["new_1000"] = {"statuses": nstatuses, "dumps": ndumps}
    print(results["new_1000"], flush=True)
    results["agent_rss_kib"] = int(ag.proc_status(p.pid)["VmRSS"].split()[0])
    enter_netns(None)
    lab.stop(p, signal.SIGKILL)
    ctl.close()

write_result(12, results)
