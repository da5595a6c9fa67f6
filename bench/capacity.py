#!/usr/bin/env python3
"""Item 2: check capacity and footprint as apps grow. The agent with N configured apps (port
monitors on free ports; and a run with every second port held by a process, so half the apps
pass and are announced to a BIRD router), at monitor intervals of 10 s and 1 s. Over a window
in steady state: resident memory, thread count, CPU seconds per wall second, and how late the
checks start against their schedule. Check starts come from perf: each probe of a free port
opens a listener, which the kernel reports (sock:inet_sock_set_state to LISTEN) with the port.
An app's schedule is its first check plus whole intervals; lateness = start - schedule."""
import argparse
import collections
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
import measure as ag  # noqa: E402
from measure import PerfEvents  # noqa: E402
from netlab import Lab, bird_conf, hold_ports  # noqa: E402
from stats import pct, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--counts", default="10,1000,10000")
ap.add_argument("--intervals", default="10,1")
ap.add_argument("--modes", default="free,half")
ap.add_argument("--quick", action="store_true")
ap.add_argument("--state-dir", help="the host-state journal's directory (default: one in the lab's folder)")
ap.add_argument("--first-connect-delay", help="the peer's first_connect_delay (default: 5-9 s)")
ap.add_argument("--hang", type=int, default=0,
                help="apps more whose exec probe hangs to its limit (the interval) every check")
a = ap.parse_args()
if a.quick:
    a.counts, a.intervals = "10,1000", "1"
BASE_PORT = 20000
SPORT = re.compile(r"sport=(\d+)")


def window_for(interval):
    return (12 if a.quick else 30) if interval == 1 else (30 if a.quick else 60)


def run_case(n, interval, mode):
    with Lab("bench_capacity") as lab:
        an = lab.host_ns
        router = lab.start_bird(bird_conf(multihop=True), name="router")
        ctl = router.ctl()
        held = [i for i in range(n) if mode == "half" and i % 2 == 0]
        if held:
            hold_ports(lab, [BASE_PORT + i for i in held])
        apps = [(f"app{i:05d}", ag.vip(i), [f"port:tcp:{BASE_PORT + i}"]) for i in range(n)]
        # Their checks are not in the lateness figures (no port probe): they only occupy
        # check workers for a whole interval each time.
        apps += [(f"hang{i:02d}", ag.vip(n + i), [f"exec:sleep {2 * interval}"])
                 for i in range(a.hang)]
        conf = lab.path("agent.yaml")
        with open(conf, "w") as f:
            f.write(ag.config(apps, f"{interval}s", state_dir=a.state_dir or lab.path("state"),
                              first_connect_delay=a.first_connect_delay))
        perf = PerfEvents(lab, ["sock:inet_sock_set_state"], "perf", filt="newstate == 10")
        t_start = time.time()
        p = lab.popen(an, [a.agent, "-config", conf, "-logtostderr"], name="agent")
        rec = {"apps": n, "interval_s": interval, "mode": mode, "hanging": a.hang}
        if held:
            deadline = time.time() + 900
            while time.time() < deadline:
                got, _ = ctl.imported("agent")
                if got >= len(held) or p.poll() is not None:
                    break
                time.sleep(0.05)
            rec["announced"] = got
            rec["all_announced_after_s"] = time.time() - t_start
        time.sleep(max(3.0, interval + 1.0) if not held else 2.0)
        if p.poll() is not None:
            raise RuntimeError(f"agent exited with {p.returncode}")
        W = window_for(interval)
        cpu0, ch0 = ag.cpu_seconds(p.pid)
        w0 = time.time()
        rss, threads = [], []
        while time.time() - w0 < W:
            st = ag.proc_status(p.pid)
            rss.append(int(st["VmRSS"].split()[0]) / 1024)
            threads.append(int(st["Threads"]))
            time.sleep(0.5)
        cpu1, ch1 = ag.cpu_seconds(p.pid)
        w1 = time.time()
        hwm = int(ag.proc_status(p.pid)["VmHWM"].split()[0]) / 1024
        events = perf.stop()
        lab.stop(p, signal.SIGKILL)
        ctl.close()
    starts = collections.defaultdict(list)
    for t, pid, _tid, _ev, trace in events:
        m = SPORT.search(trace)
        if pid == p.pid and m and BASE_PORT <= int(m.group(1)) < BASE_PORT + n:
            starts[int(m.group(1))].append(t)
    late, late2, expected, seen = [], [], 0, 0
    for port in range(BASE_PORT, BASE_PORT + n):
        if port - BASE_PORT in held:
            continue
        ts = sorted(starts.get(port, []))
        expected += round((w1 - w0) / interval)
        if not ts:
            continue
        b0 = ts[0]
        for t in ts[1:]:
            if w0 <= t <= w1:
                seen += 1
                k = round((t - b0) / interval)
                late.append((t - (b0 + k * interval)) * 1000)
        # From the second check on: apps registered in a burst keep their own phase of the
        # interval from then on instead of the first check's.
        if len(ts) > 2:
            b1 = ts[1]
            for t in ts[2:]:
                if w0 <= t <= w1:
                    k = round((t - b1) / interval)
                    late2.append((t - (b1 + k * interval)) * 1000)
    rec.update({
        "window_s": w1 - w0, "rss_mib_max": max(rss), "rss_mib_last": rss[-1], "hwm_mib": hwm,
        "threads_max": max(threads), "threads_min": min(threads),
        "cpu_per_s": (cpu1 - cpu0) / (w1 - w0), "child_cpu_per_s": (ch1 - ch0) / (w1 - w0),
        "checks_seen": seen, "checks_expected": expected,
        "late_ms_p50": pct(late, 50), "late_ms_p99": pct(late, 99),
        "late_ms_max": max(late) if late else None,
        "late2_ms_p50": pct(late2, 50), "late2_ms_p99": pct(late2, 99),
        "late2_ms_max": max(late2) if late2 else None,
    })
    return rec


results = []
for mode in a.modes.split(","):
    for interval in (int(x) for x in a.intervals.split(",")):
        for n in (int(x) for x in a.counts.split(",")):
            try:
                rec = run_case(n, interval, mode)
            except Exception as e:  # one failed case must not hide the others
                rec = {"apps": n, "interval_s": interval, "mode": mode, "error": str(e)}
            print(rec, flush=True)
            results.append(rec)

table = []
for r in results:
    label = f"{r['apps']} apps @{r['interval_s']} s, {'half passing' if r['mode'] == 'half' else 'free ports'}"
    if "error" in r:
        table.append([label, "failed: " + r["error"][:60], "", ""])
        continue
    fig = (f"RSS {r['rss_mib_max']:.1f} MiB, {r['threads_max']} threads, CPU {r['cpu_per_s']*100:.1f}%, "
           f"late p50/p99 {r['late_ms_p50'] or 0:.2f}/{r['late_ms_p99'] or 0:.2f} ms "
           f"(from the 2nd check {r['late2_ms_p50'] or 0:.2f}/{r['late2_ms_p99'] or 0:.2f}), "
           f"checks {r['checks_seen']}/{r['checks_expected']}")
    goal, verdict = "", ""
    if r["apps"] == 10000 and r["interval_s"] == 1:
        goal = "< 64 MiB, on schedule"
        ok = r["rss_mib_max"] < 64 and r["checks_seen"] >= 0.98 * r["checks_expected"]
        verdict = "yes" if ok else "no"
    table.append([label, fig, goal, verdict])
threads = {r["threads_max"] for r in results if "threads_max" in r}
if threads:
    table.append(["thread count across all runs", f"{min(threads)}..{max(threads)}",
                  "does not grow with apps", "yes" if max(threads) - min(threads) <= 2 else "no"])
write_result(2, {"runs": results, "table": table})
for row in table:
    print(row)
