"""What a restart must leave in place in the agent's namespace: the VIPs on lo (no address is
deleted, watched with `ip monitor address`) and the DNAT rules (same position, a packet counter
that never goes back, as `iptables -t nat -L -v -n` shows them)."""

import re
import signal

from netlab import check, wait_for

# Its lines in the monitor's output prove the monitor listens.
SENTINEL = "192.0.2.77/32"


class AddressWatch:
    """`ip monitor address` in namespace `ns` (the host's by default) from start() to deleted()."""

    def __init__(self, lab, name="address-monitor", ns=None):
        self.lab, self.ns, self.log = lab, ns or lab.host_ns, lab.path(f"{name}.log")
        self.proc = lab.popen(self.ns, ["ip", "monitor", "address"], stdout=open(self.log, "w"))
        wait_for(self._sees_sentinel, 30, what="ip monitor reporting the sentinel address")

    def _sees_sentinel(self):
        # Added and removed again until the monitor, subscribed by then, reports it.
        self.lab.ns(self.ns, ["ip", "addr", "add", SENTINEL, "dev", "lo"])
        self.lab.ns(self.ns, ["ip", "addr", "del", SENTINEL, "dev", "lo"])
        return SENTINEL.split("/")[0] in self._text()

    def _text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def deleted(self, *addresses):
        """Stops the monitor; the Deleted lines that name one of `addresses`."""
        self.lab.stop(self.proc, signal.SIGTERM)
        return [line for line in self._text().splitlines() if line.startswith("Deleted")
                and any(re.search(rf"\s{re.escape(a)}/", line) for a in addresses)]


def dnat_counters(lab, address, ns=None):
    """[(position in PREROUTING, packets)] of the DNAT rules to `address`."""
    out = lab.ns(ns or lab.host_ns, ["iptables", "-t", "nat", "-L", "PREROUTING", "-v", "-n",
                                     "-x", "--line-numbers"]).stdout
    rules = []
    for line in out.splitlines():
        f = line.split()
        if len(f) > 2 and f[0].isdigit() and "DNAT" in f and address in f:
            rules.append((int(f[0]), int(f[1])))
    return rules


def send_to(lab, address, port, count=3):
    """`count` TCP connection attempts from the router's namespace to address:port (each one
    answered or refused: only the DNAT rule's counter matters)."""
    code = ("import socket,sys\n"
            "for _ in range(int(sys.argv[3])):\n"
            "    s = socket.socket(); s.settimeout(2)\n"
            "    try: s.connect((sys.argv[1], int(sys.argv[2])))\n"
            "    except OSError: pass\n"
            "    s.close()\n")
    lab.router(["python3", "-c", code, address, str(port), str(count)], timeout=60)


def counted_dnat(lab, address, port):
    """The DNAT rules to `address` once traffic from the router has been counted by them."""
    send_to(lab, address, port)
    rules = dnat_counters(lab, address)
    check(rules and all(packets > 0 for _, packets in rules),
          f"the DNAT rules to {address} counted the router's packets: {rules}")
    return rules


def check_dnat_survived(lab, address, before):
    """The rules are where they were and their counters did not start again."""
    after = dnat_counters(lab, address)
    check([p for p, _ in after] == [p for p, _ in before] and
          all(a >= b for (_, a), (_, b) in zip(after, before)),
          f"the DNAT rules to {address} survived (position, packets): {before} -> {after}")
