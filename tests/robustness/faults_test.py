#!/usr/bin/env python3
"""Fault injection against the whole agent, one fault per run, each in its own namespaces:

  router_restart        BIRD killed while the session is up and started again
  router_unreachable    no router at start; BIRD appears later
  consul                Consul refusing connections, answering past the time-out, garbage
  tools_missing         `ip` and `iptables` missing from PATH
  tools_failing         `iptables` failing while `ip` works
  exec_monitor          an exec monitor that hangs and one that forks children
  log_dir               the log directory unwritable (with and without a usable TMPDIR)
  sigterm_burst         SIGTERM during a burst of registrations

Each asserts the outcome: the error logged, no crash, no app lost, no loopback address or NAT
rule left behind, and the exit status.
    faults_test.py AGENT_BINARY FAULT
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab", "lib"))
from netlab import (Agent, Lab, agent_binary, agent_config, bird_conf, fake_consul,  # noqa: E402
                    log, loopback_addrs, nat_rules, wait_for)

PORTS = {"router_restart": 18101, "router_unreachable": 18102, "consul": 18103, "tools_missing": 18104,
         "tools_failing": 18105, "exec_monitor": 18106, "log_dir": 18107, "sigterm_burst": 18108}
TAGS = {"router_restart": "frr1", "router_unreachable": "fru1", "consul": "fcs1", "tools_missing": "ftm1",
        "tools_failing": "ftf1", "exec_monitor": "fex1", "log_dir": "fld1", "sigterm_burst": "fsb1"}


def config(port, apps, **kw):
    """The agent's configuration: API on `port`, no cleanup within a run."""
    return agent_config(apps=apps, listen=f"127.0.0.1:{port}", cleanup_timer="15m", **kw)


def start_router(lab):
    return lab.start_bird(bird_conf(multihop=True))


def sanitizer_clean(lab, agent):
    lab.expect(not agent.sanitizer_report(), f"{agent.name}: no sanitizer report")


def stop_and_check_clean(lab, agent, want_status=0):
    status = agent.stop()
    lab.expect(status == want_status, f"{agent.name} exits with status {want_status} (got {status})")
    lab.expect(loopback_addrs(lab) == {}, f"no loopback address left after exit ({loopback_addrs(lab)})")
    lab.expect(nat_rules(lab) == [], f"no NAT rule left after exit ({nat_rules(lab)})")
    sanitizer_clean(lab, agent)


def router_restart(lab, binary, port):
    vip = "203.0.113.20/32"
    bird = start_router(lab)
    conf = config(port, [{"name": "vrorr", "vip": vip, "monitors": ["exec:true"],
                                            "nats": ["tcp:80:8080"]}])
    agent = Agent(lab, binary, conf)
    wait_for(lambda: vip in bird.prefixes(), 40, what="route at the router")
    lab.expect(True, "route announced to BIRD")
    for round_ in (1, 2):
        bird.stop(signal.SIGKILL)
        time.sleep(1)
        bird.start()
        t0 = time.monotonic()
        try:
            wait_for(lambda: vip in bird.prefixes(), 45, what="route after the router restart")
            lab.expect(True, f"restart {round_}: route back at the router after {time.monotonic() - t0:.1f} s")
        except TimeoutError as e:
            lab.expect(False, f"restart {round_}: {e}")
        lab.expect(agent.running(), f"restart {round_}: agent still running")
        lab.expect(vip in loopback_addrs(lab), f"restart {round_}: VIP still on lo")
        lab.expect(len(nat_rules(lab)) == 1, f"restart {round_}: exactly one NAT rule ({nat_rules(lab)})")
    stop_and_check_clean(lab, agent)
    wait_for(lambda: vip not in bird.prefixes(), 10, what="route withdrawn after shutdown")
    lab.expect(True, "router dropped the route after shutdown")


def router_unreachable(lab, binary, port):
    vip = "203.0.113.21/32"
    conf = config(port, [{"name": "vroru", "vip": vip, "monitors": ["exec:true"],
                                            "nats": ["udp:53"]}])
    agent = Agent(lab, binary, conf)
    wait_for(lambda: vip in loopback_addrs(lab), 20, what="VIP on lo")
    time.sleep(20)  # past the first connection attempt, which is refused
    lab.expect(agent.running(), "agent keeps running without its router")
    lab.expect(vip in loopback_addrs(lab) and len(nat_rules(lab)) == 1,
               "host state applied while the router is unreachable")
    code, body = agent.api("/info")
    lab.expect(code == 200, f"/info answers while the router is unreachable ({code})")
    bird = start_router(lab)
    t0 = time.monotonic()
    try:
        # The retry after a failed first attempt comes 120 to 239 s later.
        wait_for(lambda: vip in bird.prefixes(), 270, interval=1, what="route once the router is up")
        lab.expect(True, f"route announced {time.monotonic() - t0:.0f} s after the router came up")
    except TimeoutError as e:
        lab.expect(False, str(e))
    stop_and_check_clean(lab, agent)


def consul(lab, binary, port):
    vip_c, vip_f = "203.0.113.30/32", "203.0.113.31/32"
    cport = port + 500
    state, reqs = lab.path("consul.json"), lab.path("consul.requests")
    service = {"Service": "vrocs", "Tags": ["enable_beacon", f"beacon_vip={vip_c}",
                                             "beacon_monitor=consul"]}

    def set_mode(m):
        """The fake Consul's mode; "empty": the catalog does not list the node."""
        doc = {"node": "vronode", "listed": m != "empty", "services": {"vrocs": service},
               "health": {"vrocs": "passing"}, "mode": "ok" if m == "empty" else m, "slow": 15}
        with open(state + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(state + ".tmp", state)  # the fake reads it at every request
        log(f"consul mode {m}")

    set_mode("ok")
    lab.popen(lab.host_ns, [sys.executable, fake_consul.__file__, "127.0.0.1", str(cport), state,
                            reqs], name="consul")
    time.sleep(0.5)
    conf = config(port, [{"name": "vrocf", "vip": vip_f, "monitors": ["exec:true"]}],
                               extra_agent=f"consul_addr: http://127.0.0.1:{cport}/v1\nconsul_query_interval: 1s")
    agent = Agent(lab, binary, conf, env={"CONSUL_NODE": "vronode"})
    wait_for(lambda: vip_c in loopback_addrs(lab), 30, what="Consul app bound")
    lab.expect(True, "Consul app registered and bound")

    def requests_in(mode):
        try:
            return sum(1 for l in open(reqs) if l.startswith(mode + " "))
        except OSError:
            return 0

    def hold(mode, seconds, log_text):
        set_mode(mode)
        before = agent.log().count(log_text)
        time.sleep(seconds)
        now = agent.log().count(log_text)
        lab.expect(now > before, f"{mode}: logged {log_text!r} ({now - before} times)")
        lab.expect(agent.running(), f"{mode}: agent still running")
        addrs = loopback_addrs(lab)
        lab.expect(vip_c in addrs and vip_f in addrs, f"{mode}: no app lost ({sorted(addrs)})")

    hold("refuse", 6, "Failed to query consul")
    hold("garbage", 12, "Unable to decode consul data")
    lab.expect(requests_in("garbage") >= len(fake_consul.GARBAGE),
               f"every garbage form was served ({requests_in('garbage')} requests)")
    hold("slow", 24, "Failed to query consul")
    set_mode("ok")
    time.sleep(3)
    lab.expect(agent.log().count("Starting run-loop for app vrocs") == 1,
               "the Consul app kept its one run loop through the faults")
    # The poller still works: an answer without the service removes the Consul app only.
    set_mode("empty")
    try:
        wait_for(lambda: vip_c not in loopback_addrs(lab), 20, what="Consul app removed")
        lab.expect(vip_f in loopback_addrs(lab), "an empty catalog removes the Consul app, not the configured one")
    except TimeoutError as e:
        lab.expect(False, str(e))
    set_mode("slow")  # shutdown must not wait for a hanging Consul request for long
    time.sleep(1)
    t0 = time.monotonic()
    stop_and_check_clean(lab, agent)
    lab.expect(time.monotonic() - t0 < 25, f"shutdown took {time.monotonic() - t0:.1f} s with Consul hanging")


def make_bin(lab, tools):
    """A PATH directory holding the given {name: script-or-None (real program)}."""
    d = lab.path("bin")
    os.makedirs(d, exist_ok=True)
    for name, script in tools.items():
        p = os.path.join(d, name)
        if script is None:
            real = subprocess.run(["bash", "-c", f"command -v {name}"], capture_output=True, text=True).stdout.strip()
            os.symlink(real, p)
        else:
            with open(p, "w") as f:
                f.write("#!/bin/bash\n" + script + "\n")
            os.chmod(p, 0o755)
    return d


def tools_missing(lab, binary, port):
    vip = "203.0.113.40/32"
    bird = start_router(lab)
    d = make_bin(lab, {"bash": None, "true": None})
    conf = config(port, [{"name": "vrotm", "vip": vip, "monitors": ["exec:true"],
                                            "nats": ["tcp:80"]}])
    agent = Agent(lab, binary, conf, env={"PATH": d})
    # Loopback addresses go through netlink; the NAT rule needs iptables.
    agent.wait_log("Failed to A nat rule", 20)
    time.sleep(4)
    text = agent.log()
    lab.expect(text.count("Failed to A nat rule") >= 2, "the failed NAT rule is logged and retried")
    lab.expect(agent.running(), "agent keeps running without ip and iptables")
    lab.expect(nat_rules(lab) == [], "no NAT rule applied to the host")
    lab.expect(vip not in bird.prefixes(), "VIP not announced while its host state cannot be applied")
    status = agent.stop()
    lab.expect(status == 0, f"SIGTERM still ends the agent with status 0 (got {status})")
    lab.expect(loopback_addrs(lab) == {}, f"loopback address removed at shutdown ({loopback_addrs(lab)})")
    sanitizer_clean(lab, agent)


def tools_failing(lab, binary, port):
    vip = "203.0.113.41/32"
    bird = start_router(lab)
    d = make_bin(lab, {"bash": None, "ip": None, "true": None, "iptables": 'echo "iptables: broken" >&2; exit 3'})
    conf = config(port, [{"name": "vrotf", "vip": vip, "monitors": ["exec:true"],
                                            "nats": ["tcp:80:8080"]}])
    agent = Agent(lab, binary, conf, env={"PATH": d})
    agent.wait_log("nat rule", 20)
    time.sleep(4)
    text = agent.log()
    lab.expect("exit status 3" in text, "the iptables failure is logged with its exit status")
    lab.expect(agent.running(), "agent keeps running with a failing iptables")
    lab.expect(vip not in bird.prefixes(), "VIP not announced while its NAT rule cannot be installed")
    lab.expect(nat_rules(lab) == [], "no NAT rule")
    status = agent.stop()
    lab.expect(status == 0, f"SIGTERM ends the agent with status 0 (got {status})")
    lab.expect(loopback_addrs(lab) == {}, f"loopback address removed at shutdown ({loopback_addrs(lab)})")
    sanitizer_clean(lab, agent)


def procs_with(marker):
    n = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if marker.encode() in f.read().replace(b"\0", b" "):
                        n += 1
            except OSError:
                pass
    return n


def exec_monitor(lab, binary, port):
    # Markers unique to this run: the same test may run in another build tree at once.
    hang, fork = f"sleep 7{os.getpid()}", f"sleep 8{os.getpid()}"
    apps = [{"name": "vrohang", "vip": "203.0.113.50/32", "monitors": [f"exec:{hang}"]},
            {"name": "vrofork", "vip": "203.0.113.51/32", "monitors": [f"exec:({fork} &); {fork} & {fork}"]},
            {"name": "vrook", "vip": "203.0.113.52/32", "monitors": ["exec:true"]}]
    conf = config(port, apps, monitor_interval="2s")
    agent = Agent(lab, binary, conf)
    try:
        wait_for(lambda: "203.0.113.52/32" in loopback_addrs(lab), 20, what="healthy app bound")
        lab.expect(True, "the healthy app is announced despite the hanging monitors")
    except TimeoutError as e:
        lab.expect(False, str(e))
    # Sample the monitor processes for five intervals: one run's worth at most may exist.
    most = {hang: 0, fork: 0}
    end = time.monotonic() + 10
    while time.monotonic() < end:
        for m in most:
            most[m] = max(most[m], procs_with(m))
        time.sleep(0.1)
    text = agent.log()
    lab.expect(hang in text and "still running after its limit" in text, "the hanging command is named in a WARNING")
    lab.expect(fork in text, "the forking command is named in a WARNING")
    lab.expect(1 <= most[hang] <= 2, f"one hanging command at a time (at most {most[hang]} processes)")
    # bash and its three sleeps: anything more would be children left from earlier runs.
    lab.expect(1 <= most[fork] <= 4, f"forked children killed with their group (at most {most[fork]} processes)")
    addrs = loopback_addrs(lab)
    lab.expect("203.0.113.50/32" not in addrs and "203.0.113.51/32" not in addrs, "hanging apps not announced")
    stop_and_check_clean(lab, agent)
    try:
        wait_for(lambda: procs_with(hang) == 0 and procs_with(fork) == 0, 10, what="monitor processes gone")
        lab.expect(True, "no monitor process left after exit")
    except TimeoutError as e:
        lab.expect(False, f"{e}: {procs_with(hang)} + {procs_with(fork)} left")


def log_dir(lab, binary, port):
    vip = "203.0.113.60/32"
    app = [{"name": "vrold", "vip": vip, "monitors": ["exec:true"], "nats": ["tcp:81"]}]
    blocker = lab.path("not-a-dir")
    open(blocker, "w").close()
    tmp = lab.path("tmp")
    os.makedirs(tmp)
    # (a) log_dir unusable, TMPDIR usable: the files go to TMPDIR and the agent runs.
    a = Agent(lab, binary, config(port, app),
                     args=[f"-log_dir={blocker}/sub", "-v=2"], env={"TMPDIR": tmp}, name="agent_a")
    wait_for(lambda: vip in loopback_addrs(lab), 20, what="VIP bound")
    lab.expect(a.running(), "unwritable log_dir: agent runs")
    files = os.listdir(tmp)
    lab.expect(any(".log.INFO." in f for f in files), f"log files created in TMPDIR instead ({files})")
    stop_and_check_clean(lab, a)
    info = [f for f in os.listdir(tmp) if ".log.INFO." in f]
    lab.expect(bool(info) and "Starting run-loop for app vrold" in open(os.path.join(tmp, info[0])).read(),
               "the INFO file holds the run loop's line after a normal exit")
    # (b) no directory usable: the lines go to standard error, with the logger's message, and
    # the agent runs on (a descriptor shortage must not end it); its shutdown leaves nothing.
    b = Agent(lab, binary, config(port, app),
                     args=[f"-log_dir={blocker}/sub", "-v=2"], env={"TMPDIR": f"{blocker}/tmp"}, name="agent_b")
    wait_for(lambda: vip in loopback_addrs(lab), 20, what="VIP bound without log files")
    lab.expect(b.running(), "no usable log directory: agent runs")
    text = b.log()
    lab.expect("cannot create log" in text and "writing to standard error" in text and
               "exiting because of error" not in text, "the logger's message is on standard error")
    lab.expect("Starting run-loop for app vrold" in text, "the lines are on standard error")
    stop_and_check_clean(lab, b)


BURST_CLIENT = r"""
import sys, threading, urllib.request, urllib.error
port, n = int(sys.argv[1]), int(sys.argv[2])
codes = {}
lock = threading.Lock()
def one(i):
    url = (f"http://127.0.0.1:{port}/register?name=vrob{i}&vip=10.66.{i // 250}.{i % 250 + 1}/32"
           f"&nat=tcp:{1000 + i}:80")
    try:
        c = urllib.request.urlopen(url, timeout=30).status
    except urllib.error.HTTPError as e:
        c = e.code
    except Exception as e:
        c = type(e).__name__
    with lock:
        codes[c] = codes.get(c, 0) + 1
ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join(60)
print(codes)
"""


def sigterm_burst(lab, binary, port):
    bird = start_router(lab)
    conf = config(port, [{"name": "vrobase", "vip": "203.0.113.70/32", "monitors": ["exec:true"]}])
    agent = Agent(lab, binary, conf)
    wait_for(lambda: "203.0.113.70/32" in bird.prefixes(), 40, what="route at the router")
    script = lab.path("burst.py")
    with open(script, "w") as f:
        f.write(BURST_CLIENT)
    clients = lab.popen(lab.host_ns, [sys.executable, script, str(port), "600"], name="burst")
    # Let registrations get going, then stop the agent in the middle of them.
    wait_for(lambda: len(loopback_addrs(lab)) >= 30, 30, interval=0.05, what="registrations under way")
    n_before = len(loopback_addrs(lab))
    t0 = time.monotonic()
    status = agent.stop(timeout=60)
    lab.expect(status == 0, f"SIGTERM during the burst ({n_before} VIPs bound): exit status 0 (got {status})")
    log(f"shutdown took {time.monotonic() - t0:.1f} s")
    try:
        clients.wait(timeout=90)
    except subprocess.TimeoutExpired:
        pass
    time.sleep(1)
    left = loopback_addrs(lab)
    lab.expect(left == {}, f"no loopback address leaked ({len(left)} left: {sorted(left)[:5]})")
    rules = nat_rules(lab)
    lab.expect(rules == [], f"no NAT rule leaked ({len(rules)} left: {rules[:3]})")
    try:
        wait_for(lambda: not bird.prefixes(), 10, what="router table empty")
        lab.expect(True, "the router holds none of the agent's routes")
    except TimeoutError:
        lab.expect(False, f"router still holds {sorted(bird.prefixes())[:5]}")
    log(open(lab.path("burst.log")).read().strip())
    sanitizer_clean(lab, agent)


FAULTS = {f.__name__: f for f in (router_restart, router_unreachable, consul, tools_missing, tools_failing,
                                  exec_monitor, log_dir, sigterm_burst)}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in FAULTS:
        print(__doc__, file=sys.stderr)
        return 2
    binary = agent_binary(sys.argv)
    name = sys.argv[2]
    with Lab(TAGS[name]) as lab:
        try:
            FAULTS[name](lab, binary, PORTS[name])
        except TimeoutError as e:
            lab.expect(False, str(e))
        return lab.finish()


if __name__ == "__main__":
    sys.exit(main())
