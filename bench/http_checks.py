#!/usr/bin/env python3
"""HTTP checks at scale through the agent: N apps, each with an http:// monitor every second
against nginx (several workers, `return 200`) on loopback in the agent's namespace, a BIRD
router receiving the routes. Once every app is up, over a steady window: the agent's CPU
seconds per wall second, its resident memory, threads, and the checks it made (from the pass
and fail counters of /status at both ends of the window) against the N per second asked."""
import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, bird_conf  # noqa: E402
from stats import write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--apps", type=int, default=10000)
ap.add_argument("--window", type=int, default=30, help="seconds measured in steady state")
ap.add_argument("--nginx-workers", type=int, default=4)
ap.add_argument("--first-connect-delay", default="1s")
ap.add_argument("--hold", type=int, default=0,
                help="seconds the agent keeps running after the window (for perf from a side "
                     "shell: its PID is printed and written to --pid-file)")
ap.add_argument("--pid-file", help="where the agent's PID goes once the window starts")
a = ap.parse_args()
PORT = 18081


def checks(lab, ns):
    """Every app's HTTP checks so far (pass + fail), and how many apps are up."""
    out = subprocess.run(["ip", "netns", "exec", ns, "curl", "-sf", "--max-time", "20",
                          f"http://{ag.API[0]}:{ag.API[1]}/status"],
                         capture_output=True, timeout=30).stdout
    doc = json.loads(out)
    total = sum(c["pass"] + c["fail"] for app in doc["apps"]
                for c in app["counters"]["checks"].values())
    up = sum(app["state"] == "up" for app in doc["apps"])
    reasons = collections.Counter(m.get("reason", "") for app in doc["apps"]
                                  for m in app["monitors"] if m.get("checked") and not m["pass"])
    return total, up, reasons.most_common(3)


with Lab("bench_http_checks") as lab:
    an = lab.host_ns
    router = lab.start_bird(bird_conf(multihop=True), name="router")
    ctl = router.ctl()
    web = lab.path("nginx")
    os.makedirs(web, exist_ok=True)
    with open(os.path.join(web, "nginx.conf"), "w") as f:
        f.write(f"daemon off; worker_processes {a.nginx_workers}; pid {web}/nginx.pid; "
                f"error_log {web}/error.log; events {{ worker_connections 4096; }} "
                f"http {{ access_log off; server {{ listen 127.0.0.1:{PORT} backlog=4096; "
                f"location / {{ return 200 \"ok\\n\"; }} }} }}\n")
    nginx = lab.popen(an, ["nginx", "-c", os.path.join(web, "nginx.conf"), "-p", web],
                      name="nginx")
    apps = [(f"app{i:05d}", ag.vip(i), [f"http://127.0.0.1:{PORT}/a{i}"])
            for i in range(a.apps)]
    conf = lab.path("agent.yaml")
    with open(conf, "w") as f:
        f.write(ag.config(apps, "1s", state_dir=lab.path("state"),
                          first_connect_delay=a.first_connect_delay))
    t0 = time.time()
    p = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"], name="agent")
    deadline = time.time() + 300
    got = 0
    while time.time() < deadline and p.poll() is None:
        got, _ = ctl.imported("agent")
        if got >= a.apps:
            break
        time.sleep(0.2)
    rec = {"apps": a.apps, "announced": got, "all_announced_after_s": time.time() - t0}
    time.sleep(3)  # past the start's burst
    if p.poll() is not None:
        raise SystemExit(f"agent exited with {p.returncode}")
    c0, _, _ = checks(lab, an)
    cpu0, _ = ag.cpu_seconds(p.pid)
    w0 = time.time()
    if a.pid_file:
        with open(a.pid_file, "w") as f:
            f.write(f"{p.pid}\n")
    rss, threads = [], []
    while time.time() - w0 < a.window:
        st = ag.proc_status(p.pid)
        rss.append(int(st["VmRSS"].split()[0]) / 1024)
        threads.append(int(st["Threads"]))
        time.sleep(0.5)
    cpu1, _ = ag.cpu_seconds(p.pid)
    w1 = time.time()
    c1, up, failing = checks(lab, an)
    hwm = int(ag.proc_status(p.pid)["VmHWM"].split()[0]) / 1024
    if a.hold > 0:
        print(f"agent PID {p.pid} held for {a.hold} s", flush=True)
        time.sleep(a.hold)
    lab.stop(p, signal.SIGKILL)
    lab.stop(nginx)
    ctl.close()
rec.update({"window_s": w1 - w0, "cpu_per_s": (cpu1 - cpu0) / (w1 - w0),
            "rss_mib_max": max(rss), "rss_mib_last": rss[-1], "hwm_mib": hwm,
            "threads_max": max(threads), "checks_per_s": (c1 - c0) / (w1 - w0),
            "up_at_end": up, "failing": failing, "load": os.getloadavg()[0]})
ok = rec["cpu_per_s"] <= 1.0 and rec["rss_mib_max"] <= 64 and rec["checks_per_s"] >= 0.98 * a.apps
table = [[f"{a.apps} http:// monitors @1 s against nginx",
          f"CPU {rec['cpu_per_s'] * 100:.0f} % of a core, RSS {rec['rss_mib_max']:.1f} MiB, "
          f"{rec['checks_per_s']:.0f} checks/s, {rec['threads_max']} threads",
          "<= 1 core, <= 64 MiB", "yes" if ok else "no"]]
write_result(14, {"run": rec, "table": table})
print(rec)
for row in table:
    print(row)
