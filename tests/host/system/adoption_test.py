#!/usr/bin/env python3
"""The built agent killed with SIGKILL and started again, in a private network namespace of its
own: the apps still configured and passing keep their loopback addresses and DNAT rules in
place (`ip monitor address` shows none removed or added again, each rule keeps its place in
PREROUTING) and come up; an app now failing has its address and rule removed at its first
verdict; an app no longer configured is removed at start; the journal's pending changes are
logged at start.
    adoption_test.py AGENT
Exits 0 when every check held, 77 when no private network namespace can be made.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

FAILURES = []
MARK = "VIPAGENT_ADOPTION_TEST_NETNS"
LIMIT = 30  # seconds, for every wait


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True,
                          timeout=20).stdout


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def config(d, port, apps):
    path = os.path.join(d, "agent.yaml")
    text = (f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {d}/state\n"
            "  monitor_interval: 200ms\n  rise: 1\n  fall: 1\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
            "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\napps:\n")
    for name, vip, check_port, nats in apps:
        text += (f"  - name: {name}\n    vip: {vip}\n    monitors: [\"port:tcp:{check_port}\"]\n"
                 f"    nats: {json.dumps(nats)}\n")
    with open(path, "w") as f:
        f.write(text)
    return path


def states(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as r:
            body = json.load(r)
    except (OSError, ValueError):
        return {}
    return {a["name"]: a["state"] for a in body.get("apps", [])}


def wait_for(what, cond):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    check(False, f"within {LIMIT} s: {what}")
    return False


def start(agent, conf, d, log):
    err = open(os.path.join(d, log), "w")
    return subprocess.Popen([agent, "-config", conf, "-logtostderr"], cwd=d,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)


def lo():
    return sh("ip -o address show dev lo")


def rules():
    return [l for l in sh("iptables -t nat -S PREROUTING").splitlines() if l.startswith("-A")]


def rule(vip, lport, dport):
    return (f"-A PREROUTING -d {vip}/32 -p tcp -m tcp --dport {lport} -j DNAT "
            f"--to-destination 127.0.0.1:{dport}")


OPERATOR = "-A PREROUTING -d 203.0.113.9/32 -p tcp -m tcp --dport 22 -j DNAT --to-destination 192.0.2.1:22"


def in_namespace(agent):
    sh("ip link set lo up")
    web, api, flaky = listener(), listener(), listener()
    port_of = lambda s: s.getsockname()[1]
    apps = [("web", "198.51.100.5/32", port_of(web), ["tcp:80:8080"]),
            ("api", "198.51.100.6/32", port_of(api), []),
            ("flaky", "198.51.100.7/32", port_of(flaky), ["tcp:81:8081"]),
            ("old", "198.51.100.8/32", port_of(web), [])]
    with tempfile.TemporaryDirectory(prefix="vht-adopt-") as d:
        os.makedirs(os.path.join(d, "state"), mode=0o700)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            api_port = s.getsockname()[1]
        first = start(agent, config(d, api_port, apps), d, "first.log")
        try:
            wait_for("every app up", lambda: states(api_port) == {a[0]: "up" for a in apps})
        finally:
            first.send_signal(signal.SIGKILL)
            first.wait(timeout=20)
        for _, vip, _, _ in apps:
            check(vip in lo(), f"{vip} left on lo by the killed run")
        check(rules() == [rule("198.51.100.5", 80, 8080), rule("198.51.100.7", 81, 8081)],
              f"the killed run's rules left: {rules()}")
        # Someone's rule after the agent's: a rule deleted and appended again would follow it.
        sh("iptables -t nat -A PREROUTING -p tcp -d 203.0.113.9 --dport 22 -j DNAT "
           "--to-destination 192.0.2.1:22")

        # Two changes the killed run did not see complete: an add (still taken over, it is
        # there) and a delete (finished at start).
        state = os.path.join(d, "state")
        journal = [n for n in os.listdir(state)
                   if n.startswith("host-state.cookie-") and not n.endswith(".lock")]
        check(len(journal) == 1, f"one journal: {journal}")
        with open(os.path.join(state, journal[0]), "a") as f:
            f.write("! add lo 198.51.100.5/32\n! delete lo 198.51.100.8/32\n")
        flaky.close()  # flaky fails from now on
        monitor_path = os.path.join(d, "ip-monitor")
        monitor = subprocess.Popen(["ip", "-o", "monitor", "address"],
                                   stdout=open(monitor_path, "w"), stderr=subprocess.DEVNULL)
        # Subscribed once it reports a change of our own (bounded).
        def monitor_sees_probe():
            sh("ip address add 192.0.2.77/32 dev lo && ip address del 192.0.2.77/32 dev lo")
            time.sleep(0.1)
            with open(monitor_path) as f:
                return "192.0.2.77" in f.read()
        wait_for("ip monitor reports changes", monitor_sees_probe)
        second = start(agent, config(d, api_port, apps[:3]), d, "second.log")
        try:
            wait_for("web and api up, flaky down",
                     lambda: states(api_port) == {"web": "up", "api": "up", "flaky": "down"})
            wait_for("flaky's address removed", lambda: "198.51.100.7" not in lo())
            check(rules() == [rule("198.51.100.5", 80, 8080), OPERATOR],
                  f"web's rule kept in place, flaky's removed: {rules()}")
            check("198.51.100.8" not in lo(), "the app no longer configured is removed")
            check("198.51.100.5/32" in lo() and "198.51.100.6/32" in lo(),
                  "web's and api's addresses stay")
        finally:
            monitor.terminate()
            monitor.wait(timeout=20)
            second.send_signal(signal.SIGTERM)
            second.wait(timeout=20)
        with open(monitor_path) as f:
            changes = f.read()
        for vip in ("198.51.100.5", "198.51.100.6"):
            check(vip not in changes, f"{vip} neither removed nor added again: {changes!r}")
        for vip in ("198.51.100.7", "198.51.100.8"):
            check(any(l.startswith("Deleted") and vip in l for l in changes.splitlines()),
                  f"{vip} removed")
        with open(os.path.join(d, "second.log")) as f:
            log = f.read()
        for line in ["journal: 2 pending changes from the earlier run: add of loopback address "
                     '198.51.100.5/32 of app "web"; delete of loopback address 198.51.100.8/32 '
                     'of app "old"',
                     'Kept loopback address 198.51.100.5/32 of app "web" of an earlier run',
                     'Removed loopback address 198.51.100.8/32 of app "old" left by an earlier run',
                     'Removed loopback address 198.51.100.7/32 of app "flaky" kept from an '
                     "earlier run: its app's first verdict is down"]:
            check(line in log, f"logged: {line}")
        check(rules() == [OPERATOR], "an orderly stop removes the rules taken over")
        check("198.51.100.5" not in lo(), "and the addresses")
    for s in (web, api):
        s.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.environ.get(MARK) != "1":
        if shutil.which("unshare") is None or os.geteuid() != 0:
            print("skipped: needs root and unshare")
            return 77
        env = dict(os.environ, **{MARK: "1"})
        r = subprocess.run(["unshare", "--net", sys.executable, __file__, sys.argv[1]], env=env,
                           timeout=240)
        return r.returncode
    in_namespace(sys.argv[1])
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    print("all checks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
