"""The built vipagent binary in a lab's host namespace: its configuration file, its log, its
control API reached with curl inside the namespace. The log stays in the lab directory, which
is kept (and the log's path printed) when the run fails."""

import json
import os
import re
from signal import SIGKILL, SIGTERM
import subprocess
import sys

from .core import wait_for
from .routers import HOST_V4, ROUTER_V4

API_PORT = 9180


def _yaml_list(items, indent):
    pad = " " * indent
    return "".join(f"{pad}- {json.dumps(i)}\n" for i in items)


def app(name, vip, monitors=(), nats=(), communities=()):
    """One element of the "apps" list; texts are written as JSON strings, which YAML reads."""
    out = f"  - name: {json.dumps(name)}\n    vip: {json.dumps(vip)}\n"
    if communities:
        out += "    vip_config:\n      bgp_communities:\n" + _yaml_list(communities, 8)
    if monitors:
        out += "    monitors:\n" + _yaml_list(monitors, 6)
    if nats:
        out += "    nats:\n" + _yaml_list(nats, 6)
    return out


def agent_config(apps=(), local_as=65001, peer_as=65000, peer_ip=None, local_ip=None,
                 communities=(), listen=f"127.0.0.1:{API_PORT}", monitor_interval="1s",
                 cleanup_timer="60s", extra_agent="", extra_bgp="", peers=(), site=None):
    """A complete configuration file. `apps`: texts of app() or dicts of its arguments.
    peer_ip/local_ip default to the site's (the lab's first router); "" leaves them to
    discovery. `peers`: dicts of per-peer settings written as the `bgp.peers` list.
    `extra_agent`/`extra_bgp`: further lines of those sections (indentation added)."""
    if peer_ip is None:
        peer_ip = site.router_v4 if site else ROUTER_V4
    if local_ip is None:
        local_ip = site.host_v4 if site else HOST_V4

    def section(text):
        return "".join(f"  {line.strip()}\n" for line in text.splitlines() if line.strip())

    text = ("agent:\n"
            f"  listen_addr: {listen}\n"
            f"  monitor_interval: {monitor_interval}\n"
            f"  cleanup_timer: {cleanup_timer}\n"
            f"{section(extra_agent)}"
            "bgp:\n"
            f"  local_as: {local_as}\n"
            f"  peer_as: {peer_as}\n"
            f"  peer_ip: {json.dumps(peer_ip)}\n"
            f"  local_ip: {json.dumps(local_ip)}\n"
            f"{section(extra_bgp)}")
    if communities:
        text += "  communities:\n" + _yaml_list(communities, 4)
    if peers:
        text += "  peers:\n"
        for p in peers:
            items = list(p.items())
            text += "".join(f"    {'-' if i == 0 else ' '} {k}: {json.dumps(v)}\n"
                            for i, (k, v) in enumerate(items))
    items = [a if isinstance(a, str) else app(**a) for a in apps]
    text += "apps:\n" + "".join(items) if items else "apps: []\n"
    return text


def with_state_dir(conf_text, state):
    """The configuration with agent.state_dir in the lab's own folder unless it names one: the
    host state journal of a lab agent never goes to the default under /run, and agents of one
    lab (restarts included) share it, each network namespace with a journal of its own."""
    if re.search(r"^\s+state_dir:", conf_text, re.M):
        return conf_text
    if re.search(r"^agent:[ \t]*$", conf_text, re.M):
        return re.sub(r"^agent:[ \t]*\n", lambda m: f"{m.group(0)}  state_dir: {state}\n",
                      conf_text, count=1, flags=re.M)
    if re.search(r"^agent:", conf_text, re.M):
        return conf_text  # a flow mapping: left as written
    return f"agent:\n  state_dir: {state}\n" + conf_text


class Agent:
    """vipagent -config FILE in a namespace (the host's by default), standard output and
    error in `<name>.log`. `args` replace the default "-logtostderr -v=2"."""

    def __init__(self, lab, binary, conf_text, env=None, verbosity=2, args=None, name="agent",
                 ns=None):
        self.lab, self.name = lab, name
        self.conf = lab.write(f"{name}.yaml", with_state_dir(conf_text, lab.path("state")))
        m = re.search(r"listen_addr: *\"?([0-9.]+|\[[0-9a-f:]+\]):(\d+)", conf_text)
        self.api_addr = f"{m.group(1)}:{m.group(2)}" if m else f"127.0.0.1:{API_PORT}"
        self.ns = ns or lab.host_ns
        self.log_path = lab.path(f"{name}.log")
        args = ["-logtostderr", f"-v={verbosity}"] if args is None else list(args)
        self.proc = lab.popen(self.ns, [binary, "-config", self.conf] + args, env=env,
                              stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        lab.agents.append(self)

    # ---- the process ----
    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def logged(self, text):
        return text in self.log()

    def wait_log(self, text, timeout):
        return wait_for(lambda: self.logged(text), timeout, what=f"agent log line {text!r}")

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        # `ip netns exec` execs the agent, so the child's PID is the agent's.
        os.kill(self.proc.pid, sig)

    def stop(self, timeout=30, sig=SIGTERM):
        """Signals the agent and returns its exit status; None if it still runs after
        `timeout` seconds."""
        if self.running():
            self.signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def terminate(self, timeout=30):
        """SIGTERM and the exit status; an AssertionError if it still runs after `timeout`."""
        status = self.stop(timeout)
        if status is None:
            raise AssertionError(f"agent still running {timeout}s after SIGTERM")
        return status

    def kill(self):
        """SIGKILL: no shutdown at all, as a crash."""
        return self.stop(10, SIGKILL)

    def sanitizer_report(self):
        text = self.log()
        return any(s in text for s in ("AddressSanitizer", "ThreadSanitizer", "runtime error:",
                                       "LeakSanitizer"))

    # ---- the control API ----
    def api(self, path_and_query, method="GET", timeout=10):
        """(status, body) of one request to the control API, through curl in the agent's
        namespace; status 0 when nothing answered."""
        out = self.lab.ns(self.ns, ["curl", "-sS", "-g", "--max-time", str(timeout), "-X", method,
                                    "-w", "\n%{http_code}", f"http://{self.api_addr}{path_and_query}"],
                          check=False, timeout=timeout + 5).stdout
        body, _, code = out.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body

    def info(self):
        """The "/info" document decoded; None for the JSON null."""
        status, body = self.api("/info")
        if status != 200:
            raise AssertionError(f"/info answered {status}: {body!r}")
        return json.loads(body)

    def session_state(self):
        try:
            doc = self.info()
        except (AssertionError, json.JSONDecodeError):
            return None
        return ((doc or {}).get("state") or {}).get("session_state")

    def established(self):
        return self.session_state() == 6

    def wait_api(self, timeout=15):
        wait_for(lambda: self.api("/info")[0] == 200, timeout, what="the control API")

    def accepted(self, afi=1):
        """Prefixes of family `afi` the agent accepted from its peer (from "/info"); None
        while the API does not answer."""
        try:
            doc = self.info()
        except (AssertionError, json.JSONDecodeError):
            return None
        for fam in (doc or {}).get("afi_safis", []):
            st = fam.get("state", {})
            if st.get("family", {}).get("afi") == afi:
                return st.get("accepted", 0)
        return 0


def agent_binary(argv):
    """The agent binary: the first argument, or $VIPAGENT_BINARY; exit 2 without one."""
    b = argv[1] if len(argv) > 1 else os.environ.get("VIPAGENT_BINARY", "")
    if not b or not os.access(b, os.X_OK):
        print(f"no agent binary: {b!r}", file=sys.stderr)
        sys.exit(2)
    return os.path.abspath(b)
