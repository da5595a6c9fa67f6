"""Checks that say what held, and the main() of a file of lab scenarios."""

import os
import sys
import time

from .core import Lab


def check(cond, what):
    """An assertion that says what held, so a run reads as a list of checked facts."""
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


def needs_root():
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(77)


def run_scenarios(scenarios, argv=None, lab_kw=None):
    """main() of a test file: argv is BINARY SCENARIO; each scenario is fn(lab, binary) and
    runs in a lab of its own (`lab_kw`: {scenario: Lab arguments}, e.g. {"x": {"hop": True}}).
    Exit 77 (skipped) without root; on a failure the lab's logs are shown and kept."""
    argv = argv or sys.argv
    needs_root()
    binary, scenario = os.path.abspath(argv[1]), argv[2]
    fn = scenarios[scenario]
    started = time.monotonic()
    with Lab(scenario, **(lab_kw or {}).get(scenario, {})) as lab:
        try:
            fn(lab, binary)
        except BaseException:
            diagnostics(lab)
            raise
    print(f"PASS {scenario} ({time.monotonic() - started:.0f}s)")


def _tail(path, n):
    with open(path, errors="replace") as f:
        return f.read()[-n:]


def diagnostics(lab):
    """The end of every log in the lab directory and the host's state, on standard error."""
    for agent in lab.agents:
        # The speaker's key=value lines are few and tell the session's story; the agent's own
        # lines at -v=2 are many, so only their tail is shown.
        with open(agent.log_path, errors="replace") as fh:
            lines = fh.read().splitlines()
        speaker = [line for line in lines if line.startswith("time=")]
        print(f"---- {agent.log_path}: the speaker's lines (last 80)\n" + "\n".join(speaker[-80:]) +
              f"\n---- {agent.log_path}: the last 40 lines\n" + "\n".join(lines[-40:]),
              file=sys.stderr)
    agent_logs = {a.log_path for a in lab.agents}
    for root, _, files in os.walk(lab.dir):
        for f in sorted(files):
            p = os.path.join(root, f)
            if p not in agent_logs and f.endswith((".log", ".out", ".err")) and os.path.getsize(p):
                print(f"---- {p} (last 4000 bytes)\n{_tail(p, 4000)}", file=sys.stderr)
    if lab.namespaces:
        for cmd in (["ip", "-o", "addr", "show", "dev", "lo"], ["iptables", "-t", "nat", "-S"]):
            out = lab.host(cmd, check=False).stdout
            print(f"---- host: {' '.join(cmd)}\n{out}", file=sys.stderr)
