"""The speaker against real routers (BIRD 2, FRR, ExaBGP) in a lab: what the router holds is
what is checked. Usage: test_speaker.py LAB_SPEAKER_BINARY SCENARIO"""

import json
import os
import select
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import (HOST_V4, HOST_V6, ROUTER_V4, ExaBgp, check, run_scenarios,  # noqa: E402
                    wait_for)


class Driver:
    """The lab speaker program in the host namespace, one command and one answer at a time."""

    def __init__(self, lab, binary):
        self.log = open(lab.path("speaker.log"), "w")
        self.proc = lab.popen_host([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=self.log, text=True, bufsize=1)

    def cmd(self, line, timeout=60):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no answer to {line!r}")
        return self.proc.stdout.readline().strip()

    def ok(self, line, timeout=60):
        answer = self.cmd(line, timeout)
        assert answer == "ok", f"{line!r} answered {answer!r}"

    def record(self):
        return json.loads(self.cmd("record"))


BIRD_COMMON = """
router id 192.0.2.1;
protocol device {}
protocol direct { ipv4; ipv6; }
protocol static peer4 { ipv4; route 10.99.1.0/24 blackhole; route 10.99.2.0/24 blackhole; }
protocol static peer6 { ipv6; route 2001:db8:99::/48 blackhole; }
"""


def bird_ebgp_v4(lab, binary):
    # ttl security: BIRD drops the session's packets unless they arrive with TTL 255.
    bird = lab.start_bird(BIRD_COMMON + """
protocol bgp agent {
  local 192.0.2.1 as 65000;
  neighbor 192.0.2.10 as 65001;
  passive on;
  ttl security on;
  error wait time 1,5;
  ipv4 { import all; export where proto = "peer4"; };
}
""")
    d = Driver(lab, binary)
    d.ok("start 65001 192.0.2.10")
    # Two paths before the session is up: both must arrive.
    d.ok("add 198.51.100.0/24 192.0.2.10 65000:100 65000:200")
    d.ok("add 203.0.113.0/24 192.0.2.10")
    d.ok("neighbor 192.0.2.1 65000 multihop")
    d.ok("wait 6 30")
    r = wait_for(lambda: bird.route("198.51.100.0/24"), 10, what="198.51.100.0/24 at BIRD")
    check(r.get("as_path") == "65001", f"AS_PATH [65001]: {r}")
    check(r.get("next_hop") == HOST_V4, "NEXT_HOP is the host address")
    check(r.get("origin") == "IGP", "ORIGIN IGP")
    check(r.get("community") == "(65000,100) (65000,200)", f"communities in order: {r}")
    check("local_pref" not in r or r["local_pref"] == "100", "no LOCAL_PREF sent on eBGP")
    r2 = wait_for(lambda: bird.route("203.0.113.0/24"), 10, what="203.0.113.0/24 at BIRD")
    check("community" not in r2, f"no COMMUNITIES attribute without communities: {r2}")
    # The router's own routes are counted.
    rec = wait_for(lambda: (lambda x: x if x["received"] == 2 else None)(d.record()), 10,
                   what="two peer routes counted")
    check(rec["accepted"] == 2 and rec["router_id"] == ROUTER_V4, f"record: {rec}")
    check(rec["local_address"] == HOST_V4, "local address of the TCP connection")
    # Withdrawal, and a path added while up.
    d.ok("del 203.0.113.0/24 192.0.2.10")
    wait_for(lambda: bird.route("203.0.113.0/24") is None, 10, what="withdrawal at BIRD")
    check(True, "withdrawn route removed at the router")
    d.ok("add 192.0.2.128/25 192.0.2.10 65000:300")
    r3 = wait_for(lambda: bird.route("192.0.2.128/25"), 10, what="late path at BIRD")
    check(r3.get("community") == "(65000,300)", "path added while up arrives")
    d.ok("shutdown 192.0.2.1")
    wait_for(lambda: "Administrative shutdown" in bird.protocol("agent"), 10,
             what="Cease/Administrative Shutdown at BIRD")
    check(True, "shutdown seen by BIRD as Administrative shutdown")
    check(bird.route("198.51.100.0/24") is None, "routes gone after the shutdown")
    d.ok("stop")


def bird_ibgp_v4(lab, binary):
    bird = lab.start_bird(BIRD_COMMON + """
protocol bgp agent {
  local 192.0.2.1 as 65001;
  neighbor 192.0.2.10 as 65001;
  passive on;
  error wait time 1,5;
  ipv4 { import all; export none; };
}
""")
    d = Driver(lab, binary)
    d.ok("start 65001 192.0.2.10")
    d.ok("neighbor 192.0.2.1 65001")
    d.ok("wait 6 30")
    d.ok("add 198.51.100.0/24 192.0.2.10 65000:100")
    r = wait_for(lambda: bird.route("198.51.100.0/24"), 10, what="route at BIRD")
    check(r.get("as_path", "") == "", f"empty AS_PATH on iBGP: {r}")
    check(r.get("local_pref") == "100", "LOCAL_PREF 100 on iBGP")
    check(r.get("next_hop") == HOST_V4, "NEXT_HOP")
    d.ok("stop")
    wait_for(lambda: "Peer de-configured" in bird.protocol("agent") or
             "de-configured" in bird.protocol("agent").lower(), 10, what="Cease/Peer De-configured")
    check(True, "stop seen as Peer De-configured")


def bird_ebgp_v6(lab, binary):
    bird = lab.start_bird(BIRD_COMMON + """
protocol bgp agent {
  local 2001:db8::1 as 65000;
  neighbor 2001:db8::10 as 65001;
  passive on;
  ttl security on;
  error wait time 1,5;
  ipv6 { import all; export where proto = "peer6"; };
}
""")
    d = Driver(lab, binary)
    d.ok("start 65001 2001:db8::10")
    d.ok("add 2001:db8:1::/48 2001:db8::10 65000:100")
    d.ok("add 198.51.100.0/24 192.0.2.10")  # the other family: never sent
    d.ok("neighbor 2001:db8::1 65000 multihop")
    d.ok("wait 6 30")
    r = wait_for(lambda: bird.route("2001:db8:1::/48"), 10, what="IPv6 route at BIRD")
    check(r.get("as_path") == "65001" and r.get("community") == "(65000,100)", f"attrs: {r}")
    check(HOST_V6 in r.get("next_hop", ""), f"next hop {HOST_V6}: {r}")
    check(bird.route("198.51.100.0/24") is None, "no IPv4 route on an IPv6 session")
    rec = wait_for(lambda: (lambda x: x if x["received"] == 1 else None)(d.record()), 10,
                   what="peer route counted")
    check(rec["local_address"] == HOST_V6, f"local address {rec}")
    d.ok("del 2001:db8:1::/48 2001:db8::10")
    wait_for(lambda: bird.route("2001:db8:1::/48") is None, 10, what="IPv6 withdrawal")
    check(True, "IPv6 withdrawal via MP_UNREACH")
    d.ok("stop")


def bird_as4(lab, binary):
    bird = lab.start_bird(BIRD_COMMON + """
protocol bgp agent {
  local 192.0.2.1 as 65000;
  neighbor 192.0.2.10 as 4200000000;
  passive on;
  error wait time 1,5;
  ipv4 { import all; export none; };
}
""")
    d = Driver(lab, binary)
    d.ok("start 4200000000 192.0.2.10")
    d.ok("add 198.51.100.0/24 192.0.2.10")
    d.ok("neighbor 192.0.2.1 65000 multihop")
    d.ok("wait 6 30")
    r = wait_for(lambda: bird.route("198.51.100.0/24"), 10, what="route at BIRD")
    check(r.get("as_path") == "4200000000", f"4-octet AS in AS_PATH: {r}")
    d.ok("stop")


def frr_conf(local_as, neighbor, peer_as, afi, ebgp):
    peer_route = "10.99.1.0/24" if afi == "ipv4" else "2001:db8:99::/48"
    plist = "ip prefix-list" if afi == "ipv4" else "ipv6 prefix-list"
    match = "ip address" if afi == "ipv4" else "ipv6 address"
    # ttl-security hops 1: FRR drops the session's packets unless they arrive with TTL 255.
    ttl = f" neighbor {neighbor} ttl-security hops 1\n" if ebgp else ""
    return f"""frr defaults traditional
hostname r
{plist} PEER seq 5 permit {peer_route}
route-map OUT permit 10
 match {match} prefix-list PEER
!
router bgp {local_as}
 bgp router-id 192.0.2.1
 no bgp ebgp-requires-policy
 no bgp network import-check
 neighbor {neighbor} remote-as {peer_as}
 neighbor {neighbor} passive
{ttl} address-family {afi} unicast
  network {peer_route}
  neighbor {neighbor} activate
  neighbor {neighbor} route-map OUT out
 exit-address-family
!
"""


def frr_ebgp_v4(lab, binary):
    frr = lab.start_frr(frr_conf(65000, HOST_V4, 65001, "ipv4", True))
    d = Driver(lab, binary)
    d.ok("start 65001 192.0.2.10")
    d.ok("add 198.51.100.0/24 192.0.2.10 65000:100 65000:200")
    d.ok("add 203.0.113.0/24 192.0.2.10")
    d.ok("neighbor 192.0.2.1 65000 multihop")
    d.ok("wait 6 40")
    p = wait_for(lambda: frr.route("198.51.100.0/24"), 15, what="route at FRR")
    check(p.get("aspath", {}).get("string") == "65001", f"AS_PATH [65001]: {p}")
    check(p.get("community", {}).get("string") == "65000:100 65000:200", "communities in order")
    check(p.get("origin") == "IGP", "ORIGIN IGP")
    check(any(n.get("ip") == HOST_V4 for n in p.get("nexthops", [])), "NEXT_HOP host address")
    check(p.get("valid") is True, "route valid at FRR")
    p2 = wait_for(lambda: frr.route("203.0.113.0/24"), 15, what="second route at FRR")
    check("community" not in p2, f"no COMMUNITIES without communities: {p2}")
    rec = wait_for(lambda: (lambda x: x if x["received"] == 1 else None)(d.record()), 15,
                   what="peer route counted")
    check(rec["accepted"] == 1, f"record: {rec}")
    d.ok("del 203.0.113.0/24 192.0.2.10")
    wait_for(lambda: frr.route("203.0.113.0/24") is None, 15, what="withdrawal at FRR")
    check(True, "withdrawn route removed at FRR")
    d.ok("shutdown 192.0.2.1")
    wait_for(lambda: "Administrative Shutdown" in json.dumps(frr.neighbor(HOST_V4)), 15,
             what="Cease/Administrative Shutdown at FRR")
    check(True, "shutdown seen by FRR as Administrative Shutdown")
    d.ok("stop")


def frr_ibgp_v4(lab, binary):
    frr = lab.start_frr(frr_conf(65001, HOST_V4, 65001, "ipv4", False))
    d = Driver(lab, binary)
    d.ok("start 65001 192.0.2.10")
    d.ok("add 198.51.100.0/24 192.0.2.10 65000:100")
    d.ok("neighbor 192.0.2.1 65001")
    d.ok("wait 6 40")
    p = wait_for(lambda: frr.route("198.51.100.0/24"), 15, what="route at FRR")
    check(p.get("aspath", {}).get("segments") == [], f"empty AS_PATH: {p}")
    check(p.get("locPrf") == 100, "LOCAL_PREF 100")
    check(p.get("valid") is True, "route valid at FRR")
    d.ok("stop")


def frr_ebgp_v6_as4(lab, binary):
    frr = lab.start_frr(frr_conf(65000, HOST_V6, 4200000000, "ipv6", True))
    d = Driver(lab, binary)
    d.ok("start 4200000000 2001:db8::10")
    d.ok("add 2001:db8:1::/48 2001:db8::10 65000:100")
    d.ok("neighbor 2001:db8::1 65000 multihop")
    d.ok("wait 6 40")
    p = wait_for(lambda: frr.route("2001:db8:1::/48", "ipv6"), 15, what="IPv6 route at FRR")
    check(p.get("aspath", {}).get("string") == "4200000000", f"4-octet AS_PATH: {p}")
    check(any(n.get("ip") == HOST_V6 for n in p.get("nexthops", [])), f"next hop: {p}")
    rec = wait_for(lambda: (lambda x: x if x["received"] == 1 else None)(d.record()), 15,
                   what="peer route counted")
    check(rec["router_id"] == ROUTER_V4, f"record: {rec}")
    d.ok("del 2001:db8:1::/48 2001:db8::10")
    wait_for(lambda: frr.route("2001:db8:1::/48", "ipv6") is None, 15, what="IPv6 withdrawal")
    check(True, "IPv6 withdrawal at FRR")
    d.ok("stop")


def parse_open(raw):
    """(version, my_as, hold, identifier, [capability codes in wire order]) of an OPEN."""
    body = raw[19:]
    version, my_as, hold = body[0], int.from_bytes(body[1:3], "big"), int.from_bytes(body[3:5], "big")
    ident = ".".join(str(b) for b in body[5:9])
    params, i, caps = body[10:10 + body[9]], 0, []
    while i < len(params):
        ptype, plen = params[i], params[i + 1]
        value, j = params[i + 2:i + 2 + plen], 0
        while ptype == 2 and j < len(value):
            caps.append((value[j], value[j + 2:j + 2 + value[j + 1]]))
            j += 2 + value[j + 1]
        i += 2 + plen
    return version, my_as, hold, ident, caps


def attribute_codes(raw):
    """Path attribute type codes of an UPDATE, in wire order."""
    body = raw[19:]
    wlen = int.from_bytes(body[0:2], "big")
    alen = int.from_bytes(body[2 + wlen:4 + wlen], "big")
    attrs, i, codes = body[4 + wlen:4 + wlen + alen], 0, []
    while i < len(attrs):
        flags, code = attrs[i], attrs[i + 1]
        if flags & 0x10:
            length, head = int.from_bytes(attrs[i + 2:i + 4], "big"), 4
        else:
            length, head = attrs[i + 2], 3
        codes.append(code)
        i += head + length
    return codes


def exabgp_wire(lab, binary):
    exa = lab.start_exabgp(f"""
neighbor {HOST_V4} {{
  router-id {ROUTER_V4};
  local-address {ROUTER_V4};
  local-as 65000;
  peer-as 4200000000;
  passive true;
  listen 179;
  family {{ ipv4 unicast; }}
  {ExaBgp.NEIGHBOR_API}
}}
""")
    d = Driver(lab, binary)
    d.ok("start 4200000000 192.0.2.10")
    d.ok("add 198.51.100.0/24 192.0.2.10 65000:100 65000:200")
    d.ok("add 203.0.113.0/24 192.0.2.10")
    d.ok("neighbor 192.0.2.1 65000 multihop")
    d.ok("wait 6 40")
    opens = wait_for(lambda: exa.raw("open"), 15, what="OPEN at ExaBGP")
    version, my_as, hold, ident, caps = parse_open(opens[0])
    check((version, my_as, hold, ident) == (4, 23456, 90, HOST_V4),
          f"OPEN version 4, My AS 23456, hold 90, identifier: {(version, my_as, hold, ident)}")
    codes = [c for c, _ in caps]
    check(codes == [2, 73, 1, 65, 5], f"capability order: {codes}")
    values = dict(caps)
    hostname = os.uname().nodename.encode()[:64]
    check(values[73] == bytes([len(hostname)]) + hostname + b"\0", "FQDN host name, no domain")
    check(values[1] == bytes.fromhex("00010001"), "MP IPv4 unicast")
    check(values[65] == (4200000000).to_bytes(4, "big"), "4-octet AS 4200000000")
    check(values[5] == bytes.fromhex("000100010002"), "extended next hop <1,1,2>")
    updates = wait_for(lambda: [u for u in exa.raw("update") if len(u) > 23]
                       if len(exa.raw("update")) >= 3 else None, 15, what="UPDATEs at ExaBGP")
    lists = sorted(attribute_codes(u) for u in updates if len(u) > 23)
    check([1, 2, 3] in lists and [1, 2, 3, 8] in lists,
          f"attribute lists ORIGIN, AS_PATH, NEXT_HOP[, COMMUNITIES]: {lists}")
    d.ok("shutdown 192.0.2.1")
    notes = wait_for(lambda: exa.raw("notification"), 15, what="NOTIFICATION at ExaBGP")
    check(notes[-1][19:] == bytes([6, 2]), f"Cease/Administrative Shutdown, no data: {notes[-1].hex()}")
    d.ok("stop")


SCENARIOS = {f.__name__: f for f in (bird_ebgp_v4, bird_ibgp_v4, bird_ebgp_v6, bird_as4,
                                     frr_ebgp_v4, frr_ibgp_v4, frr_ebgp_v6_as4, exabgp_wire)}


if __name__ == "__main__":
    run_scenarios(SCENARIOS)
