#!/usr/bin/env python3
"""Item 11: footprint and read-only answers at 10,000 and 100,000 apps, two builds side by
side (--baseline, e.g. an older build, and --agent), one case after the other in the same
lab conditions, as a user runs the agent (its default configuration):
  - 10,000 apps checked every second, every second port held (half pass and are announced
    to a BIRD router): from Established to every route at BIRD; then over a window of steady
    state resident memory, threads and CPU;
  - 100,000 apps checked every 10 s (free ports), the same window;
then for both: one /metrics and one /status (size and time), /status?name= (median of 50),
resident memory after ten more of each, and SIGTERM to exit.
    scrape.py --agent BUILD/vipagent [--baseline OTHER/vipagent] [--cases half10k,free100k]"""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from netlab import Lab, bird_conf, hold_ports  # noqa: E402
from stats import pct, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--baseline")
ap.add_argument("--cases", default="half10k,free100k")
ap.add_argument("--window", type=int, default=30, help="seconds of steady state measured")
ap.add_argument("--quick", action="store_true")
ap.add_argument("--strace", help="each agent's system calls from just before SIGTERM, to FILE.N")
a = ap.parse_args()
if a.quick:
    a.window = 8
BASE_PORT = 20000
CASES = {"half10k": (10000, 1, True), "free100k": (100000, 10, False)}


def get(ns, path, timeout=120):
    """(status, body bytes, seconds) of GET path at the agent's API inside namespace `ns`, as
    curl reads it (its own transfer time, without its start)."""
    out = subprocess.run(
        ["ip", "netns", "exec", ns, "curl", "-sS", "--max-time", str(timeout), "-o", "-",
         "-w", "\n%{http_code} %{time_total}", f"http://{ag.API[0]}:{ag.API[1]}{path}"],
        capture_output=True, timeout=timeout + 30).stdout
    body, _, tail = out.rpartition(b"\n")
    code, seconds = tail.split()
    return int(code), body, float(seconds)


def rss_mib(pid):
    return int(ag.proc_status(pid)["VmRSS"].split()[0]) / 1024


def run(binary, n, interval, half):
    with Lab("bench_scrape") as lab:
        an = lab.host_ns
        router = lab.start_bird(bird_conf(multihop=True), name="router")
        ctl = router.ctl()
        held = [i for i in range(n) if half and i % 2 == 0]
        if held:
            hold_ports(lab, [BASE_PORT + i for i in held])
        apps = [(f"app{i:06d}", ag.vip(i), [f"port:tcp:{BASE_PORT + i % 40000}"])
                for i in range(n)]
        conf = lab.path("agent.yaml")
        with open(conf, "w") as f:
            f.write(ag.config(apps, f"{interval}s", state_dir=lab.path("state")))
        t_exec = time.monotonic()
        p = lab.popen(an, [binary, "-config", conf, "-logtostderr"], name="agent")
        rec = {"binary": binary, "apps": n, "interval_s": interval, "half": half}
        deadline = time.monotonic() + 900
        if held:
            t_est = None
            while time.monotonic() < deadline and p.poll() is None:
                got, est = ctl.imported("agent")
                if est and t_est is None:
                    t_est = time.monotonic()
                if got >= len(held):
                    break
                time.sleep(0.02)
            t_all = time.monotonic()
            rec.update({"announced": got, "established_after_s": t_est and t_est - t_exec,
                        "all_routes_after_established_s": t_est and t_all - t_est})
        # Until the last app has been checked once.
        last = f"/status?name=app{n - 1:06d}"
        while time.monotonic() < deadline and p.poll() is None:
            try:
                st, body, _ = get(an, last, 10)
                if st == 200 and b'"last_check":"' in body:
                    break
            except (OSError, ValueError, subprocess.SubprocessError):
                pass
            time.sleep(0.5)
        rec["registered_and_checked_after_s"] = time.monotonic() - t_exec
        time.sleep(max(3.0, interval + 1.0))
        if p.poll() is not None:
            raise RuntimeError(f"agent exited with {p.returncode}")
        cpu0, _ = ag.cpu_seconds(p.pid)
        w0 = time.monotonic()
        rss, threads = [], []
        while time.monotonic() - w0 < a.window:
            st = ag.proc_status(p.pid)
            rss.append(int(st["VmRSS"].split()[0]) / 1024)
            threads.append(int(st["Threads"]))
            time.sleep(0.5)
        cpu1, _ = ag.cpu_seconds(p.pid)
        rec.update({"rss_mib_steady": pct(rss, 50), "rss_mib_max": max(rss),
                    "threads_max": max(threads),
                    "cpu_per_s": (cpu1 - cpu0) / (time.monotonic() - w0)})
        for path in ("/metrics", "/status"):
            st, body, dt = get(an, path)
            rec[path] = {"status": st, "bytes": len(body), "bytes_per_app": len(body) / n,
                         "seconds": dt, "rss_mib_after": rss_mib(p.pid)}
        one = [get(an, f"/status?name=app{(i * 7919) % n:06d}")[2] * 1000 for i in range(50)]
        rec["status_name_ms_median"] = pct(one, 50)
        times = {"/metrics": [], "/status": []}
        for _ in range(10):
            for path in times:
                times[path].append(get(an, path)[2])
        rec["metrics_s_median"] = pct(times["/metrics"], 50)
        rec["status_s_median"] = pct(times["/status"], 50)
        rec["rss_mib_after_scrapes"] = rss_mib(p.pid)
        rec["rss_after_scrapes_ratio"] = rec["rss_mib_after_scrapes"] / rec["rss_mib_steady"]
        tracer = None
        if a.strace:
            tracer = subprocess.Popen(["strace", "-f", "-tt", "-T", "-s", "64", "-o",
                                       f"{a.strace}.{len(results)}", "-p", str(p.pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(2)  # attached to every thread
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(120)
            rec["sigterm_to_exit_s"] = time.monotonic() - t0
        except Exception:  # noqa: BLE001 - a hang is a figure too
            rec["sigterm_to_exit_s"] = None
        if tracer:
            try:
                tracer.wait(30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
        lab.stop(p, signal.SIGKILL)
        ctl.close()
    return rec


results = []
for case in a.cases.split(","):
    n, interval, half = CASES[case]
    for binary in [b for b in (a.baseline, a.agent) if b]:
        try:
            rec = run(binary, n, interval, half)
        except Exception as e:  # one failed case must not hide the others
            rec = {"binary": binary, "case": case, "error": str(e)}
        rec["case"] = case
        print(rec, flush=True)
        results.append(rec)


def row(r):
    if "error" in r:
        return (f"{r['case']} {os.path.basename(os.path.dirname(r['binary']))}", r["error"], "", "")
    who = f"{r['apps']:,} apps @{r['interval_s']} s, {r['binary']}"
    fig = (f"RSS {r['rss_mib_steady']:.1f} MiB, {r['rss_mib_after_scrapes']:.1f} after scrapes "
           f"({r['rss_after_scrapes_ratio']:.2f}x); {r['threads_max']} threads; CPU "
           f"{100 * r['cpu_per_s']:.1f} %; /metrics {r['/metrics']['bytes_per_app']:.0f} B/app "
           f"{r['metrics_s_median']:.3f} s; /status {r['status_s_median']:.3f} s; ?name= "
           f"{r['status_name_ms_median']:.2f} ms; SIGTERM {r['sigterm_to_exit_s'] or 0:.2f} s")
    return (who, fig, "64 MiB, 1.25x, 300 B/app, 300 ms, 1 ms", "")


write_result(11, {"cases": results, "table": [row(r) for r in results]})
