#!/usr/bin/env python3
"""The built agent against forged host state journals, in a private network namespace of its
own: a state directory others may write to (or that another user owns) stops the start with
status 1 and one FATAL line; a journal of the previous release, named by the namespace's inode,
that names ::1/128, an operator's address under the label lo:op and the operator's DNAT rule
removes none of them, while the agent's own leftover address and rule in the same file go; a
journal file others may write is not applied and is kept aside.
    journal_trust_test.py AGENT
Exits 0 when every check held, 77 when no private network namespace can be made.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

FAILURES = []
MARK = "VIPAGENT_JOURNAL_TEST_NETNS"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True,
                          timeout=20).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def config(d, state, port):
    path = os.path.join(d, "agent.yaml")
    write(path, f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {state}\n"
                "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
                "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\n", 0o644)
    return path


def run_to_exit(agent, conf, d):
    return subprocess.run([agent, "-config", conf, "-logtostderr"], cwd=d, timeout=20,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


def run_until_serving(agent, conf, d):
    """Starts the agent, waits (at most 20 s) until it serves, ends it; returns its log."""
    err_path = os.path.join(d, "stderr")
    with open(err_path, "w") as err:
        p = subprocess.Popen([agent, "-config", conf, "-logtostderr"], cwd=d,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        end = time.monotonic() + 20
        while time.monotonic() < end and p.poll() is None:
            with open(err_path) as f:
                if "Starting http server" in f.read():
                    break
            time.sleep(0.05)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    with open(err_path) as f:
        return f.read()


OPERATOR_RULE = "-d 203.0.113.200/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.0.2.10:80"
AGENT_RULE = "-d 198.51.100.5/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.0.0.1:8080"
RECORDS = ("+ lo ::1/128 name=x\n"
           "+ lo 203.0.113.200/32 name=web\n"
           "+ nat 4 203.0.113.200 192.0.2.10 tcp 80 80 name=web\n"
           "+ lo 198.51.100.5/32 name=web\n"
           "+ nat 4 198.51.100.5 127.0.0.1 tcp 80 8080 name=web\n")


def host_state():
    return sh("ip -o address show dev lo"), sh("iptables -t nat -S PREROUTING")


def set_up_host():
    sh("ip link set lo up")
    sh("ip address add 203.0.113.200/32 dev lo label lo:op")
    sh("iptables -t nat -A PREROUTING -p tcp -d 203.0.113.200 --dport 80 -j DNAT "
       "--to-destination 192.0.2.10:80")
    # What a crashed agent left for its app web.
    sh("ip address add 198.51.100.5/32 dev lo label lo:web")
    sh("iptables -t nat -A PREROUTING -p tcp -d 198.51.100.5 --dport 80 -j DNAT "
       "--to-destination 127.0.0.1:8080")


def expect_operator_state(what):
    lo, nat = host_state()
    check("203.0.113.200/32" in lo and "lo:op" in lo, f"{what}: the operator's address stays")
    check("::1/128" in lo, f"{what}: ::1/128 stays")
    check(OPERATOR_RULE in nat, f"{what}: the operator's DNAT rule stays")


def in_namespace(agent):
    set_up_host()
    with tempfile.TemporaryDirectory(prefix="vht-journal-") as d:
        port = free_port()
        state = os.path.join(d, "state")
        conf = config(d, state, port)
        ino = os.stat("/proc/self/ns/net").st_ino

        # An open state directory: anyone could have written the journal.
        for what, mode, owner, want in [
                ("mode 0777", 0o777, 0, f"state_dir {state} has mode 0777"),
                ("another owner", 0o700, 65534, f"state_dir {state} belongs to uid 65534")]:
            os.makedirs(state, exist_ok=True)
            os.chown(state, owner, owner)
            os.chmod(state, mode)
            write(os.path.join(state, f"host-state.net{ino}"), "vipagent-host-state 1\n" + RECORDS)
            r = run_to_exit(agent, conf, d)
            check(r.returncode == 1, f"{what}: exit status {r.returncode}")
            fatal = [l for l in r.stderr.splitlines() if l.startswith("F")]
            check(len(fatal) == 1 and f"] Host state journal refused: {want}" in fatal[0],
                  f"{what}: one FATAL line names the directory {fatal}")
            expect_operator_state(what)
            check("198.51.100.5/32" in host_state()[0], f"{what}: nothing removed at all")
            shutil.rmtree(state)

        # A journal file others may write, in a directory of the agent's: not applied.
        os.makedirs(state, mode=0o700)
        boot = open("/proc/sys/kernel/random/boot_id").read().strip()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            cookie = struct.unpack("Q", s.getsockopt(socket.SOL_SOCKET, 71, 8))[0]
        current = os.path.join(state, f"host-state.cookie-{cookie}")
        write(current, f"vipagent-host-state 2 boot={boot} netns=cookie-{cookie}\n" + RECORDS,
              0o666)
        log = run_until_serving(agent, conf, d)
        check(f"Host state journal not applied: {current} has mode 0666" in log,
              "a journal file others may write is reported")
        check(os.path.exists(current + ".untrusted"), "and kept aside")
        check("198.51.100.5/32" in host_state()[0], "and none of its entries applied")
        expect_operator_state("a file others may write")

        # The previous release's file, named by the inode and mode 0600: the agent's own
        # leftovers go, nothing else does.
        write(os.path.join(state, f"host-state.net{ino}"), "vipagent-host-state 1\n" + RECORDS)
        log = run_until_serving(agent, conf, d)
        expect_operator_state("a forged journal")
        lo, nat = host_state()
        check("198.51.100.5/32" not in lo, "the agent's leftover address is removed")
        check(AGENT_RULE not in nat, "the agent's leftover rule is removed")
        for line in ["loopback address ::1/128 of app \"x\" not removed: VIP ::1/128 refused",
                     "loopback address 203.0.113.200/32 of app \"web\" not removed: it carries "
                     "the label \"lo:op\", not the agent's \"lo:web\"",
                     "NAT rule \"tcp\" 203.0.113.200:\"80\" to 192.0.2.10:\"80\" of app \"web\" "
                     "not removed: the journal holds no loopback address of the agent's",
                     "Removed loopback address 198.51.100.5/32 of app \"web\" left by an earlier run"]:
            check(line in log, f"logged: {line}")
        check(not os.path.exists(os.path.join(state, f"host-state.net{ino}")),
              "the previous release's file is removed once dealt with")
        check(not [n for n in os.listdir(state) if n.startswith("host-state.cookie") and
                   not n.endswith(".untrusted")],
              "an orderly end with nothing held leaves no journal")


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
