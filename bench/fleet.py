#!/usr/bin/env python3
"""Item 7: the failure matrix of a fleet. 8 hosts announce one VIP to FRR (maximum-paths) and
BIRD (merge paths); a client behind both sends 20 short requests a second throughout. Each row
is an event on some hosts, measured from outside the announcers: when each router's kernel
table lost (or regained) the host's next hop, how many requests failed, what host state was
left. The same rows run with the agent and with ExaBGP 4.2 and its healthcheck on every host
(--speakers), so the table has a column for each. Rows that need agent features not yet built
are marked with what they wait for.

    fleet.py --agent BUILD/vipagent [--hosts 8] [--runs 3] [--speakers agent,exabgp]
             [--rows kill1,killhalf,...] [--long] (the 90 s hold row) [--quick]

`--matrix restart` runs the restart matrix instead (bench/lib/restart_matrix.py: router
restarts, agent SIGKILL within the restart time, SIGUSR2, package upgrade; new-connection and
keep-alive clients), rows frr,bird,kill9,kill9bfd,sigusr2,sigusr2gr,upgrade,upgradegr."""
import argparse
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab", "lib"))
sys.path.append(os.path.join(HERE, "lib"))
from fleet import Fleet, FleetOptions  # noqa: E402
from stats import write_result  # noqa: E402
import restart_matrix  # noqa: E402

ROWS = {  # row: (title, what the agent still lacks for it, or "")
    "kill1": ("service killed on 1 of n hosts", ""),
    "killhalf": ("service killed on n/2 of n hosts", ""),
    "sigterm": ("deploy: SIGTERM without drain, service restarted", ""),
    "deploy": ("deploy: drained (agent: drain_period 3s + linger 2s; ExaBGP: disable file, "
               "2 s), service restarted", "ops (drain on SIGTERM)"),
    "kill9": ("announcer killed with SIGKILL, restarted without the VIP", ""),
    "silent90": ("host silent, hold time 90 s", ""),
    "silent9": ("host silent, hold time 9 s", ""),
    "silentbfd": ("host silent, BFD 300 ms x 3", "bfd"),
    "restart": ("router restart (BIRD killed, started again)", ""),
    "flap11": ("flapping check (1 probe in 20 fails), rise/fall 1/1", ""),
    "flap32": ("flapping check (1 probe in 20 fails), rise/fall 3/2", "ops (rise/fall)"),
    "vips100": ("100 VIPs per host", ""),
}

ap = argparse.ArgumentParser()
ap.add_argument("--agent", required=True)
ap.add_argument("--hosts", type=int, default=8)
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--speakers", default="agent,exabgp")
ap.add_argument("--matrix", default="failure", choices=("failure", "restart"))
ap.add_argument("--rows", default="")
ap.add_argument("--long", action="store_true", help="also the 90 s hold-time row (one run)")
ap.add_argument("--quick", action="store_true", help="2 hosts, 1 run, no long rows")
ap.add_argument("--features", default=os.environ.get("VBE_FLEET_FEATURES", "bfd,ops"),
                help="agent features present (bfd, ops): their rows run for the agent too")
ap.add_argument("--out", default="")
a = ap.parse_args()
if a.quick:
    a.hosts, a.runs = 2, 1
rows = [r for r in a.rows.split(",") if r] or [
    r for r in (restart_matrix.ROWS if a.matrix == "restart" else ROWS) if r != "silent90"]
if a.long and "silent90" not in rows:
    rows.append("silent90")
features = set(a.features.split(",")) - {""}
results = {}  # row -> speaker -> list of samples


def note(*parts):
    print(*parts, flush=True)


def waits_for(row, speaker):
    """Why the row cannot run for `speaker` ("" when it can)."""
    if row == "silentbfd" and speaker == "exabgp":
        return "n/a: ExaBGP has no BFD"
    need = ROWS[row][1]
    if speaker != "agent" or not need or need.split()[0] in features:
        return ""
    return f"waits for {need}"


def ips(hosts):
    return {h.ip for h in hosts}


def wait_out(fleet, hosts, timeout):
    gone = ips(hosts)
    return fleet.wait_hops(lambda f, b: not (gone & f) and not (gone & b), timeout, "out")


def wait_full(fleet, timeout=90):
    every = ips(fleet.hosts)
    return fleet.wait_hops(lambda f, b: f == every and b == every, timeout, "full")


def leave_times(fleet, hosts, t0):
    out = {}
    for router in ("frr", "bird"):
        ts = [fleet.left_at(router, h.ip, t0) for h in hosts]
        out[router] = None if None in ts else round(max(ts) - t0, 3)
    return out


def record(row, speaker, sample):
    results.setdefault(row, {}).setdefault(speaker, []).append(sample)
    note(f"  {row} {speaker}: {sample}")


def restart_announcer(fleet, h, with_apps=True):
    h.stop_agent(signal.SIGKILL, timeout=10)
    h.start_agent(with_apps)


# ---- rows on the base fleet (hold time 90 s) ----
def row_kill(fleet, client, speaker, k):
    hosts = fleet.hosts[:k]
    t0 = time.monotonic()
    for h in hosts:
        h.kill_service()
    out = wait_out(fleet, hosts, 30)
    sample = leave_times(fleet, hosts, t0)
    sample["failed"] = len(client.failures(t0, (out or time.monotonic()) + 1))
    for h in hosts:
        h.start_service()
    wait_full(fleet)
    return sample


def row_sigterm(fleet, client, speaker, drained):
    h = fleet.hosts[-1]
    t0 = time.monotonic()
    if drained and speaker == "exabgp":
        open(h.disable_file(), "w").close()
        wait_out(fleet, [h], 30)
        time.sleep(2)  # linger: connections in flight finish
    else:
        h.stop_agent(signal.SIGTERM, timeout=40)
    out = wait_out(fleet, [h], 30)
    sample = leave_times(fleet, [h], t0)
    h.kill_service()
    h.start_service()
    if drained and speaker == "exabgp":
        os.unlink(h.disable_file())
    else:
        h.start_agent()
    back = wait_full(fleet)
    sample["back_s"] = None if back is None else round(back - t0, 3)
    sample["failed"] = len(client.failures(t0, (back or out or time.monotonic()) + 1))
    return sample


def row_kill9(fleet, client, speaker):
    h = fleet.hosts[-2]
    t0 = time.monotonic()
    h.stop_agent(signal.SIGKILL, timeout=10)
    out = wait_out(fleet, [h], 30)
    sample = leave_times(fleet, [h], t0)
    sample["failed"] = len(client.failures(t0, (out or time.monotonic()) + 1))
    # Started again with the VIP no longer configured: what the earlier run added and nobody
    # removes is stale. (ExaBGP's DNAT rules are the lab's own, so only lo counts there.)
    h.start_agent(with_apps=False)
    time.sleep(5)
    sample["stale_lo"] = len(h.lo_vips())
    sample["stale_nat"] = len(h.nat_rules()) if speaker == "agent" else None
    h.stop_agent(signal.SIGTERM, timeout=30)
    for v in h.lo_vips():
        h.sh(["ip", "addr", "del", v, "dev", "lo"], check=False)
    h.sh(["iptables", "-t", "nat", "-F", "PREROUTING"], check=False)
    h.start_agent()
    wait_full(fleet)
    return sample


def row_silent(fleet, client, speaker, hold):
    h = fleet.hosts[0]
    t0 = time.monotonic()
    h.silence(True)
    out = wait_out(fleet, [h], hold + 30)
    sample = leave_times(fleet, [h], t0)
    sample["failed"] = len(client.failures(t0, (out or time.monotonic()) + 1))
    h.silence(False)
    restart_announcer(fleet, h)
    wait_full(fleet, 120)
    return sample


def row_restart(fleet, client, speaker):
    t0 = time.monotonic()
    fleet.restart_router("bird")
    every = ips(fleet.hosts)
    back = fleet.wait_hops(lambda f, b: b == every, 300, "bird back")
    return {"bird_all_back_s": None if back is None else round(back - t0, 3),
            "failed": len(client.failures(t0, (back or time.monotonic()) + 1))}


def base_rows(speaker):
    wanted = [r for r in ("kill1", "killhalf", "sigterm", "deploy", "kill9", "silent90",
                          "silent9", "silentbfd", "restart")
              if r in rows and not waits_for(r, speaker)]
    if not wanted:
        return
    groups = [("hold90", [r for r in wanted if r not in ("silent9", "silentbfd")]),
              ("hold9", [r for r in wanted if r == "silent9"]),
              ("bfd", [r for r in wanted if r == "silentbfd"])]
    for group, group_rows in groups:
        if not group_rows:
            continue
        hold = 9 if group == "hold9" else 90
        extra = "  drain_period: 3s\n  linger: 2s\n" if "ops" in features else ""
        opts = FleetOptions(hosts=a.hosts, speaker=speaker, hold_time=hold, extra_agent=extra,
                            bfd=group == "bfd",
                            name=f"fleet_{group}_{speaker}")
        with Fleet(opts, a.agent) as fleet:
            fleet.start()
            if wait_full(fleet, 90) is None:
                note(f"{speaker} {group}: the fleet did not come up")
                continue
            client = fleet.start_client(rate=20, duration=3000, timeout=1.0)
            time.sleep(2)
            for row in group_rows:
                runs = 1 if row in ("silent90", "restart") else a.runs
                for _ in range(runs):
                    if row == "kill1":
                        s = row_kill(fleet, client, speaker, 1)
                    elif row == "killhalf":
                        s = row_kill(fleet, client, speaker, max(1, a.hosts // 2))
                    elif row in ("sigterm", "deploy"):
                        s = row_sigterm(fleet, client, speaker, row == "deploy")
                    elif row == "kill9":
                        s = row_kill9(fleet, client, speaker)
                    elif row in ("silent90", "silent9", "silentbfd"):
                        s = row_silent(fleet, client, speaker, hold)
                    else:
                        s = row_restart(fleet, client, speaker)
                    record(row, speaker, s)
            client.stop()


# ---- flapping and scale, each on a fleet of its own ----
FLAP = """#!/bin/sh
f={dir}/{host}.count
n=$(cat "$f" 2>/dev/null || echo {offset}); n=$((n + 1)); echo "$n" > "$f"
[ $((n % 20)) -ne 0 ]
"""


def row_flap(speaker, row):
    rise, fall = (1, 1) if row == "flap11" else (3, 2)
    opts = FleetOptions(hosts=a.hosts, speaker=speaker, rise=rise, fall=fall,
                        extra_agent=f"  rise: {rise}\n  fall: {fall}\n" if row == "flap32" else "",
                        name=f"fleet_{row}_{speaker}")
    with Fleet(opts, a.agent) as fleet:
        fleet.opts.monitor = fleet.path("{host}-flap.sh")
        for h in fleet.hosts:
            p = fleet.write(f"{h.name}-flap.sh",
                            FLAP.format(dir=fleet.dir, host=h.name, offset=2 * h.i))
            os.chmod(p, 0o755)
        fleet.start()
        if wait_full(fleet, 90) is None:
            note(f"{speaker} {row}: the fleet did not come up")
            return
        window = 20 if a.quick else 60
        for _ in range(a.runs):
            t0 = time.monotonic()
            time.sleep(window)
            per_min = 60 / window / a.hosts
            record(row, speaker, {r: round(fleet.transitions(r, t0, t0 + window) * per_min, 2)
                                  for r in ("frr", "bird")})


def proc_sample(pids):
    ticks, rss = 0, 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return ticks, rss


def row_vips(speaker):
    n = 100
    opts = FleetOptions(hosts=a.hosts, speaker=speaker, vips=n,
                        name=f"fleet_vips_{speaker}")
    with Fleet(opts, a.agent) as fleet:
        t0 = time.monotonic()
        fleet.start()
        deadline = time.monotonic() + 180
        full = False
        while time.monotonic() < deadline and not full:
            got = fleet.prefixes_received()
            full = all(v >= n for r in got.values() for v in r.values()) and \
                len(got["frr"]) >= a.hosts
            time.sleep(1)
        if not full:
            note(f"{speaker} vips100: not every prefix arrived: {fleet.prefixes_received()}")
            return
        settle = round(time.monotonic() - t0, 1)
        time.sleep(5)
        window = 30
        before = [proc_sample(h.pids()) for h in fleet.hosts]
        time.sleep(window)
        after = [proc_sample(h.pids()) for h in fleet.hosts]
        hz = os.sysconf("SC_CLK_TCK")
        cpu = [100 * (x[0] - b[0]) / hz / window for b, x in zip(before, after)]
        rss = [x[1] / 1024 for x in after]
        upd = fleet.updates_received()
        record("vips100", speaker, {
            "rss_mib_max": round(max(rss), 1), "cpu_pct_mean": round(sum(cpu) / len(cpu), 2),
            "updates_per_host": {r: round(v / a.hosts, 1) for r, v in upd.items()},
            "all_in_s": settle})


# ---- the table ----
def fmt(row, samples):
    if not samples:
        return "not run"
    med = lambda key, sub=None: _median([s[key] if sub is None else s[key][sub]
                                         for s in samples
                                         if (s.get(key) if sub is None else s[key].get(sub))
                                         is not None])
    runs = f" ({len(samples)} run{'s' if len(samples) > 1 else ''})"
    if row.startswith("flap"):
        return f"FRR {med('frr')}, BIRD {med('bird')} changes/min/host" + runs
    if row == "vips100":
        s = samples[-1]
        u = s["updates_per_host"]
        return (f"RSS {s['rss_mib_max']} MiB, CPU {s['cpu_pct_mean']}% per host; per host "
                f"{u['frr']} UPDATE messages at FRR, {u['bird']} route updates at BIRD; "
                f"all in {s['all_in_s']} s")
    if row == "restart":
        return f"all back at BIRD {med('bird_all_back_s')} s, {med('failed')} failed" + runs
    text = f"FRR {med('frr')} s, BIRD {med('bird')} s, {sum(s['failed'] for s in samples)} failed"
    if row == "kill9":
        text += f"; stale lo {med('stale_lo')}"
        if samples[0].get("stale_nat") is not None:
            text += f", NAT {med('stale_nat')}"
    if row in ("sigterm", "deploy"):
        text = f"{sum(s['failed'] for s in samples)} failed; back in {med('back_s')} s"
    return text + runs


def _median(values):
    if not values:
        return "-"
    s = sorted(values)
    m = s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2
    return round(m, 2) if isinstance(m, float) else m


def main():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    speakers = [s for s in a.speakers.split(",") if s]
    started = time.monotonic()
    if a.matrix == "restart":
        data = restart_matrix.main(os.path.abspath(a.agent), a.hosts, a.runs, speakers, rows)
        data["seconds"] = round(time.monotonic() - started)
        if a.out:
            with open(a.out, "w") as f:
                json.dump(data, f, indent=1)
        write_result("7r", data)
        return 0
    for speaker in speakers:
        note(f"== {speaker}: {a.hosts} hosts, {a.runs} runs per row")
        base_rows(speaker)
        for row in ("flap11", "flap32"):
            if row in rows and not waits_for(row, speaker):
                row_flap(speaker, row)
        if "vips100" in rows:
            row_vips(speaker)
    table, md = [], []
    for row in [r for r in ROWS if r in rows]:
        cells = []
        for speaker in speakers:
            need = waits_for(row, speaker)
            cells.append(need or fmt(row, results.get(row, {}).get(speaker, [])))
        title = ROWS[row][0].replace("n/2 of n", f"{max(1, a.hosts // 2)} of {a.hosts}") \
            .replace("1 of n", f"1 of {a.hosts}")
        table.append((title, "; ".join(f"{s}: {c}" for s, c in zip(speakers, cells)), "", ""))
        md.append(f"| {title} | " + " | ".join(cells) + " |")
    print("\n| event | " + " | ".join(speakers) + " |\n|---|" + "---|" * len(speakers))
    print("\n".join(md))
    data = {"hosts": a.hosts, "runs": a.runs, "results": results, "table": table,
            "seconds": round(time.monotonic() - started)}
    if a.out:
        with open(a.out, "w") as f:
            json.dump(data, f, indent=1)
    write_result(7, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
