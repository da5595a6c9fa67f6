"""The fleet's restart matrix: restarts that should cost nothing, measured from outside the
announcers with two kinds of clients at once (a new connection per request, and long
keep-alive connections): failed requests, the time until every path is refreshed, and the ECMP
changes each router's kernel table went through (`ip monitor route` in its namespace, as the
fleet records them).

The agents run the shipped configuration's session timers (examples/agent.yaml:
first_connect_delay 0s, idle_hold 1s, connect_retry 5s, graceful restart 60 s; BFD 300 ms x 3
where the row says so). Rows:
  frr, bird       the router killed (SIGKILL), its kernel routes flushed as a reboot would,
                  started again with the same configuration; refreshed = every host's next hop
                  back in its kernel table, counted from its start
  kill9, kill9bfd one agent killed with SIGKILL and started again 1 s later, as a service
                  manager restarts it, within the restart time (graceful restart; without and
                  with BFD)
  sigusr2         one agent sent SIGUSR2 (the agent replaces itself in place); sigusr2gr
                  without BFD
  upgrade         (upgradegr without BFD) a package upgrade: the agent's binary replaced on
                  disk (a new file renamed over it) and SIGUSR2 sent, which is what the
                  package's postinst does; in the lab the agent is a process, not a unit
For an agent row, refreshed = both routers hold the host's route on a session that came up
after the event (or on the session it kept throughout). ExaBGP (4.2, its healthcheck) runs the
rows it has an equivalent for: the router restarts and kill9 (restarted at once; no graceful
restart)."""

import os
import shutil
import signal
import time

from fleet import Fleet, FleetOptions
from keepalive import KeepAliveClient

SHIPPED_PEER = ("      first_connect_delay: 0s\n      idle_hold: 1s\n      connect_retry: 5s\n"
                "      graceful_restart: {enabled: true, restart_time: 60s}\n")
ROWS = {
    "frr": "FRR restarted (SIGKILL, routes flushed, started)",
    "bird": "BIRD restarted (SIGKILL, routes flushed, started)",
    "kill9": "agent SIGKILL, restarted 1 s later (graceful restart, no BFD)",
    "kill9bfd": "agent SIGKILL, restarted 1 s later (graceful restart, BFD 300 ms x 3)",
    "sigusr2": "agent restart by SIGUSR2 (graceful restart, BFD 300 ms x 3)",
    "sigusr2gr": "agent restart by SIGUSR2 (graceful restart, no BFD)",
    "upgrade": "package upgrade: binary replaced, SIGUSR2 (graceful restart, BFD)",
    "upgradegr": "package upgrade: binary replaced, SIGUSR2 (graceful restart, no BFD)",
}
EXABGP_ROWS = ("frr", "bird", "kill9")
WAIT = 120  # bound of every wait for the routers


def note(*parts):
    print(*parts, flush=True)


def every(fleet):
    ips = {h.ip for h in fleet.hosts}
    return lambda f, b: f == ips and b == ips


def session_since(fleet, router, h):
    """(Established, an opaque value that changes when the session is re-established, the
    prefixes received) of the host's session at a router."""
    if router == "frr":
        n = fleet.frr.neighbor(h.ip)
        up = n.get("bgpState") == "Established"
        epoch = n.get("bgpTimerUpEstablishedEpoch")
        pfx = sum((af or {}).get("acceptedPrefixCounter", 0)
                  for af in (n.get("addressFamilyInfo") or {}).values())
        return up, epoch, pfx
    s = fleet.bird.session(h.name)
    n, est = fleet.bird.imported(h.name)
    return est and s["info"] == "Established", s["since"], n


def refreshed_at(fleet, h, t0, before, must_drop, settle=5.0, timeout=WAIT):
    """When both routers held the host's route again on a session that came up after `t0`
    (polled every 50 ms). A session still the one of before `t0` once `settle` seconds have
    passed was kept and counts as refreshed at `t0`, unless `must_drop`. None after
    `timeout`."""
    back, dropped = {}, set()
    while time.monotonic() < t0 + timeout:
        now = time.monotonic()
        for router in ("frr", "bird"):
            if router in back:
                continue
            up, since, pfx = session_since(fleet, router, h)
            if not up or since != before[router]:
                dropped.add(router)
            if router in dropped and up and pfx >= 1 and since != before[router]:
                back[router] = now
        if len(back) == 2:
            return max(back.values())
        if not must_drop and now >= t0 + settle and not dropped - set(back):
            return max(back.values(), default=t0)
        time.sleep(0.05)
    return None


def changes(fleet, t0, t1):
    return {r: fleet.transitions(r, t0, t1) for r in ("frr", "bird")}


def failures(clients, t0, t1):
    return {name: len(c.failures(t0, t1)) for name, c in clients.items()}


def replace_binary(path):
    """A package upgrade's file swap: a new copy written beside and renamed over the old one."""
    tmp = path + ".new"
    shutil.copy2(path, tmp)
    os.rename(tmp, path)


def restarted_in_place(h, offset, limit):
    """Whether the agent logged its start after a restart in place past `offset` of its log
    within `limit` seconds and still runs; False at once when it exits."""
    deadline = time.monotonic() + limit
    while h.agent.poll() is None:
        with open(h.log_path, errors="replace") as f:
            f.seek(offset)
            if "Starting after a restart in place" in f.read():
                return True
        if time.monotonic() >= deadline:
            return True  # still running: whatever it logs, it did not die of the signal
        time.sleep(0.02)
    return False


def agent_row(fleet, clients, row, speaker):
    h = fleet.hosts[-1]
    before = {r: session_since(fleet, r, h)[1] for r in ("frr", "bird")}
    pid = h.agent.pid
    t0 = time.monotonic()
    if row in ("kill9", "kill9bfd"):
        h.stop_agent(signal.SIGKILL, timeout=10)
        time.sleep(1)
        h.start_agent()
    else:
        if row.startswith("upgrade"):
            replace_binary(fleet.binary)
        logged = os.path.getsize(h.log_path)
        h.signal_agent(signal.SIGUSR2)
        # Until the new process says it started (or 2 s): the refresh is timed meanwhile by
        # the routers' sessions, so this wait does not add to it.
        if not restarted_in_place(h, logged, 2.0):
            # an agent without the restart in place dies of SIGUSR2's default action
            h.start_agent()
            fleet.wait_hops(every(fleet), WAIT, "all paths")
            return {"exited": True, "all_paths": True}
    back = refreshed_at(fleet, h, t0, before, must_drop=row.startswith("kill9"))
    full = fleet.wait_hops(every(fleet), WAIT, "all paths")
    time.sleep(3)  # changes that follow the refresh still count
    t1 = time.monotonic()
    sample = {"refreshed_s": None if back is None else round(back - t0, 3),
              "failed": failures(clients, t0, t1), "ecmp_changes": changes(fleet, t0, t1),
              "all_paths": full is not None}
    if not row.startswith("kill9"):
        sample["same_pid"] = h.agent.poll() is None and h.agent.pid == pid
    return sample


def router_row(fleet, clients, row):
    t0 = time.monotonic()
    started = fleet.restart_router(row, down=1.0)
    ips = {h.ip for h in fleet.hosts}
    full = fleet.wait_hops(every(fleet), WAIT, "all paths")
    back = fleet.all_hops_at(row, ips, started)
    time.sleep(3)
    t1 = time.monotonic()
    return {"refreshed_s": None if back is None else round(back - started, 3),
            "failed": failures(clients, t0, t1), "ecmp_changes": changes(fleet, t0, t1),
            "all_paths": full is not None}


def run_group(agent_binary, hosts, runs, speaker, bfd, group_rows, record):
    opts = FleetOptions(hosts=hosts, speaker=speaker, bfd=bfd,
                        extra_peer=SHIPPED_PEER if speaker == "agent" else "",
                        name=f"fr_{speaker[:2]}_{'bfd' if bfd else 'gr'}")
    with Fleet(opts, agent_binary) as fleet:
        # The agents run a copy in the lab's folder, which the upgrade row replaces.
        fleet.binary = fleet.path("vipagent")
        shutil.copy2(agent_binary, fleet.binary)
        fleet.start()
        if fleet.wait_hops(every(fleet), WAIT, "all paths") is None:
            note(f"{speaker}: the fleet did not come up")
            return
        clients = {"new": fleet.start_client(rate=20, duration=3000, timeout=1.0),
                   "keepalive": KeepAliveClient(fleet, conns=8, rate=5, duration=3000)}
        time.sleep(3)
        for row in group_rows:
            for _ in range(runs):
                s = (router_row(fleet, clients, row) if row in ("frr", "bird")
                     else agent_row(fleet, clients, row, speaker))
                record(row, speaker, s)
                if not s["all_paths"]:
                    note(f"  {row}: not every path came back; the group stops")
                    return
        for c in clients.values():
            c.stop()


def fmt(samples):
    if not samples:
        return "not run"
    if any(s.get("exited") for s in samples):
        return "the agent exited on SIGUSR2 (no restart in place in this build)"
    fails = {k: sum(s["failed"][k] for s in samples) for k in ("new", "keepalive")}
    ch = {r: sum(s["ecmp_changes"][r] for s in samples) for r in ("frr", "bird")}
    ref = sorted(s["refreshed_s"] for s in samples if s["refreshed_s"] is not None)
    text = (f"{fails['new']} / {fails['keepalive']} failed (new / keep-alive); refreshed "
            f"{'/'.join(f'{v:.2f}' for v in ref) or '-'} s; ECMP changes FRR {ch['frr']}, "
            f"BIRD {ch['bird']}")
    if "same_pid" in samples[0]:
        text += "; same PID" if all(s["same_pid"] for s in samples) else "; PID changed"
    return text + f" ({len(samples)} run{'s' if len(samples) > 1 else ''})"


def main(agent_binary, hosts, runs, speakers, rows):
    results = {}

    def record(row, speaker, sample):
        results.setdefault(row, {}).setdefault(speaker, []).append(sample)
        note(f"  {row} {speaker}: {sample}")

    for speaker in speakers:
        note(f"== restart matrix, {speaker}: {hosts} hosts, {runs} runs per row")
        wanted = [r for r in rows if speaker == "agent" or r in EXABGP_ROWS]
        bfd_rows = [r for r in wanted if r in ("frr", "bird", "kill9bfd", "sigusr2", "upgrade")]
        gr_rows = [r for r in wanted if r in ("kill9", "sigusr2gr", "upgradegr")]
        if speaker == "exabgp":
            bfd_rows, gr_rows = [], wanted
        for bfd, group in ((True, bfd_rows), (False, gr_rows)):
            if group:
                run_group(agent_binary, hosts, runs, speaker, bfd, group, record)
    md = ["| event | " + " | ".join(speakers) + " |", "|---|" + "---|" * len(speakers)]
    for row in [r for r in ROWS if r in rows]:
        cells = [fmt(results.get(row, {}).get(s, [])) if s == "agent" or row in EXABGP_ROWS
                 else "n/a" for s in speakers]
        if row == "kill9" and "exabgp" in speakers:
            i = speakers.index("exabgp")
            cells[i] = "no graceful restart: " + cells[i]
        md.append(f"| {ROWS[row]} | " + " | ".join(cells) + " |")
    print("\n" + "\n".join(md), flush=True)
    return {"hosts": hosts, "runs": runs, "results": results, "table": md}
