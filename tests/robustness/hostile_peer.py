#!/usr/bin/env python3
"""A scripted, hostile BGP peer.

It listens for the agent (which always connects), reads the agent's OPEN and then plays one
case per session from a table of malformed inputs taken from RFC 4271 section 6 and RFC 7606
(plus RFC 4760, 6608, 7313, 9072 and 9774 where they decide the answer). For every case it
records what the agent sent back (NOTIFICATION code, subcode and data, KEEPALIVEs, UPDATEs,
whether it closed) and compares it with the expected reaction:

  notify   the agent answers with this NOTIFICATION (one of the listed code/subcode pairs)
           and closes the connection;
  withdraw the session stays up, no NOTIFICATION, and the route the case announced first is
           gone from the agent's table (treat-as-withdraw; checked with --count-cmd);
  accept   the session stays up, no NOTIFICATION, the announced route is kept;
  alive    the session stays up, no NOTIFICATION;
  close    the agent closes without sending anything (errors inside a NOTIFICATION);
  any      anything but a crash (the next session proves the agent survived).

Every session also checks that the agent (re-)announces its own routes (--expect-route) and
that it reconnects after a session ended within --min-gap..--max-gap seconds, the latter moved
on by the agent's flap damping: every session here ends within a minute of coming up, so after
the k-th end the agent may wait up to --idle-hold x 2^k (at most --damping-cap) instead of
--idle-hold before it connects again. The report is
one JSON object per case on --report (or stdout); the exit status is 0 only when every case
behaved as expected.
"""
import argparse
import dataclasses
import ipaddress
import json
import select
import socket
import struct
import subprocess
import sys
import time

MARKER = b"\xff" * 16
OPEN, UPDATE, NOTIFICATION, KEEPALIVE, ROUTE_REFRESH = 1, 2, 3, 4, 5

# ---------------------------------------------------------------------------------------------
# Encoders


def msg(mtype, body=b"", marker=MARKER, length=None):
    if length is None:
        length = 19 + len(body)
    return marker + struct.pack("!HB", length, mtype) + body


def attr(flags, code, value, ext=None):
    if ext is None:
        ext = len(value) > 255
    if ext:
        return struct.pack("!BBH", flags | 0x10, code, len(value)) + value
    return struct.pack("!BBB", flags, code, len(value)) + value


def prefix(text):
    net = ipaddress.ip_network(text)
    n = (net.prefixlen + 7) // 8
    return bytes([net.prefixlen]) + net.network_address.packed[:n]


def update(withdrawn=b"", attrs=b"", nlri=b"", wlen=None, alen=None):
    wlen = len(withdrawn) if wlen is None else wlen
    alen = len(attrs) if alen is None else alen
    return msg(UPDATE, struct.pack("!H", wlen) + withdrawn + struct.pack("!H", alen) + attrs + nlri)


def cap(code, value):
    return bytes([code, len(value)]) + value


def open_msg(ctx, version=4, my_as=None, hold=None, bgp_id=None, caps=None, params=None,
             opt_len=None):
    my_as = ctx.peer_as if my_as is None else my_as
    hold = ctx.hold if hold is None else hold
    bgp_id = ctx.peer_id if bgp_id is None else bgp_id
    if params is None:
        if caps is None:
            caps = default_caps(ctx)
        params = bytes([2, len(caps)]) + caps
    opt_len = len(params) if opt_len is None else opt_len
    body = struct.pack("!BHH4sB", version, min(my_as, 0xFFFF) if my_as <= 0xFFFF else 23456,
                       hold, socket.inet_aton(bgp_id), opt_len) + params
    return msg(OPEN, body)


def default_caps(ctx, as4=None):
    as4 = ctx.peer_as if as4 is None else as4
    return cap(1, b"\x00\x01\x00\x01") + cap(2, b"") + cap(65, struct.pack("!I", as4))


def keepalive():
    return msg(KEEPALIVE)


def notification(code, sub, data=b""):
    return msg(NOTIFICATION, bytes([code, sub]) + data)


def route_refresh(afi=1, sub=0, safi=1, extra=b""):
    return msg(ROUTE_REFRESH, struct.pack("!HBB", afi, sub, safi) + extra)


# The attributes of a well-formed eBGP path from this peer.
def origin(v=0):
    return attr(0x40, 1, bytes([v]))


def as_path(ctx, asns=None, seg_type=2, width=None):
    asns = [ctx.peer_as] if asns is None else asns
    width = (4 if ctx.four_octet else 2) if width is None else width
    fmt = "!I" if width == 4 else "!H"
    return attr(0x40, 2, bytes([seg_type, len(asns)]) + b"".join(struct.pack(fmt, a) for a in asns))


def next_hop(ctx):
    return attr(0x40, 3, socket.inet_aton(ctx.peer_id))


def good_attrs(ctx):
    return origin() + as_path(ctx) + next_hop(ctx)


ROUTE = "198.51.100.0/24"  # what the hostile peer announces to the agent


def good_update(ctx):
    return update(attrs=good_attrs(ctx), nlri=prefix(ROUTE))


def mp_reach(afi, safi, nh, nlri, nh_len=None):
    nh_len = len(nh) if nh_len is None else nh_len
    return attr(0x80, 14, struct.pack("!HBB", afi, safi, nh_len) + nh + b"\x00" + nlri)


# ---------------------------------------------------------------------------------------------
# Cases


@dataclasses.dataclass
class Case:
    name: str
    ref: str
    expect: str                      # notify | withdraw | accept | alive | close | any
    send: object                     # ctx -> bytes or list of bytes (chunks, sent apart)
    phase: str = "established"       # open: replaces our OPEN; openconfirm: after our OPEN only
    codes: tuple = ()                # acceptable (code, subcode) pairs for notify
    data: bytes = None               # expected NOTIFICATION data, when the RFC fixes it
    announce_first: bool = False     # announce ROUTE before the case (withdraw/accept checks)
    observe: float = 6.0             # seconds to watch after sending (two keepalive intervals)
    silent: bool = False             # send no KEEPALIVEs while observing
    close_after_send: bool = False   # close our side right after sending
    expect_count: int = None         # accepted prefixes after the case (None: by expect)
    expect_resend: bool = False      # the agent must send its routes again


def C(*a, **k):
    return Case(*a, **k)


def header_cases():
    return [
        C("marker_not_ones", "RFC 4271 6.1", "notify", lambda c: msg(KEEPALIVE, marker=b"\xff" * 15 + b"\xfe"),
          codes=((1, 1),)),
        C("length_0", "RFC 4271 6.1", "notify", lambda c: msg(KEEPALIVE, length=0),
          codes=((1, 2),), data=b"\x00\x00"),
        C("length_18", "RFC 4271 6.1", "notify", lambda c: msg(KEEPALIVE, length=18),
          codes=((1, 2),), data=b"\x00\x12"),
        C("length_4097", "RFC 4271 6.1, RFC 8654 5", "notify",
          lambda c: update(attrs=b"", nlri=b"\x00" * (4097 - 23)), codes=((1, 2),), data=b"\x10\x01"),
        C("keepalive_length_20", "RFC 4271 6.1", "notify", lambda c: msg(KEEPALIVE, b"\x00"),
          codes=((1, 2),), data=b"\x00\x14"),
        C("update_length_22", "RFC 4271 6.1", "notify", lambda c: msg(UPDATE, b"\x00\x00\x00"),
          codes=((1, 2),), data=b"\x00\x16"),
        C("open_length_28", "RFC 4271 6.1", "notify", lambda c: msg(OPEN, b"\x04" + b"\x00" * 8),
          codes=((1, 2),), data=b"\x00\x1c"),
        C("route_refresh_length_22", "RFC 4271 6.1, RFC 2918", "notify",
          lambda c: msg(ROUTE_REFRESH, b"\x00\x01\x00"), codes=((1, 2),), data=b"\x00\x16"),
        C("notification_length_20", "RFC 4271 6.1, 6.4", "close", lambda c: msg(NOTIFICATION, b"\x06"),
          codes=((1, 2),)),
        C("type_6", "RFC 4271 6.1", "notify", lambda c: msg(6), codes=((1, 3),), data=b"\x06"),
        C("type_128", "RFC 4271 6.1", "notify", lambda c: msg(128, b"\x00" * 4), codes=((1, 3),),
          data=b"\x80"),
        C("truncated_then_close", "RFC 4271 8 (event 18)", "any",
          lambda c: good_update(c)[:30], close_after_send=True),
        C("split_and_coalesced", "RFC 4271 4.1 (reassembly)", "accept",
          lambda c: [bytes([b]) for b in good_update(c)] + [keepalive() + keepalive()]),
    ]


def fsm_cases():
    return [
        C("keepalive_before_open", "RFC 4271 8.2.2, RFC 6608", "notify", lambda c: keepalive(),
          phase="open", codes=((5, 1),)),
        C("update_before_open", "RFC 4271 8.2.2, RFC 6608", "notify", lambda c: good_update(c),
          phase="open", codes=((5, 1),)),
        C("update_in_openconfirm", "RFC 4271 8.2.2, RFC 6608", "notify",
          lambda c: open_msg(c) + good_update(c), phase="open", codes=((5, 2),)),
        C("open_in_openconfirm", "RFC 4271 8.2.2, RFC 6608", "notify",
          lambda c: open_msg(c) + open_msg(c), phase="open", codes=((5, 2),)),
        C("open_in_established", "RFC 4271 8.2.2, RFC 6608", "notify", lambda c: open_msg(c),
          codes=((5, 3),)),
        C("hold_timer_expires", "RFC 4271 6.5", "notify", lambda c: b"", codes=((4, 0),),
          silent=True, observe=14.0),
        C("notification_unknown_code", "RFC 4271 6.4", "close", lambda c: notification(99, 99, b"x")),
        C("notification_bad_shutdown_text", "RFC 9003", "close",
          lambda c: notification(6, 2, b"\xc8\xff\xfe")),
    ]


def open_cases():
    # Each replaces the valid OPEN of the session.
    def bad_len_params(c):
        caps = default_caps(c)
        p = bytes([2, len(caps)]) + caps
        return open_msg(c, params=p[:-4], opt_len=len(p))

    def ext_params(c):  # RFC 9072 extended optional parameters: must be accepted
        caps = default_caps(c)
        p = b"\xff" + struct.pack("!H", len(caps) + 3) + b"\x02" + struct.pack("!H", len(caps)) + caps
        return open_msg(c, params=p, opt_len=255) + keepalive()

    return [
        C("open_version_3", "RFC 4271 6.2", "notify", lambda c: open_msg(c, version=3), phase="open",
          codes=((2, 1),), data=b"\x00\x04"),
        C("open_bad_peer_as", "RFC 4271 6.2", "notify",
          lambda c: open_msg(c, my_as=c.peer_as + 99, caps=default_caps(c, c.peer_as + 99)),
          phase="open", codes=((2, 2),)),
        C("open_as4_mismatch", "RFC 6793 4.1", "notify",
          lambda c: open_msg(c, caps=default_caps(c, c.peer_as + 99)), phase="open",
          codes=((2, 2),)),
        C("open_hold_1", "RFC 4271 6.2", "notify", lambda c: open_msg(c, hold=1), phase="open",
          codes=((2, 6),)),
        C("open_hold_2", "RFC 4271 6.2", "notify", lambda c: open_msg(c, hold=2), phase="open",
          codes=((2, 6),)),
        C("open_bgp_id_0", "RFC 4271 6.2, RFC 6286", "notify",
          lambda c: open_msg(c, bgp_id="0.0.0.0"), phase="open", codes=((2, 3),)),
        C("open_unknown_param_type", "RFC 4271 6.2", "notify",
          lambda c: open_msg(c, params=b"\x03\x02\xab\xcd" + bytes([2, len(default_caps(c))]) +
                             default_caps(c)), phase="open", codes=((2, 4),)),
        C("open_param_len_overruns", "RFC 4271 6.2", "notify", bad_len_params, phase="open",
          codes=((1, 2), (2, 0))),
        C("open_capability_overruns", "RFC 5492", "notify",
          lambda c: open_msg(c, params=b"\x02\x04\x41\x04\x00\x00"),
          phase="open", codes=((2, 0), (1, 2))),
        C("open_mp_cap_length_3", "RFC 4760 8", "notify",
          lambda c: open_msg(c, caps=cap(1, b"\x00\x01\x00") + cap(65, struct.pack("!I", c.peer_as))),
          phase="open", codes=((2, 0),)),
        C("open_as4_cap_length_2", "RFC 6793 3", "notify",
          lambda c: open_msg(c, caps=cap(1, b"\x00\x01\x00\x01") + cap(65, b"\xfd\xe8")),
          phase="open", codes=((2, 0),)),
        C("open_rr_cap_length_1", "RFC 2918 2", "notify",
          lambda c: open_msg(c, caps=default_caps(c) + cap(2, b"\x00")), phase="open",
          codes=((2, 0),)),
        C("open_enh_cap_length_5", "RFC 8950 4", "notify",
          lambda c: open_msg(c, caps=default_caps(c) + cap(5, b"\x00\x01\x00\x01\x00")),
          phase="open", codes=((2, 0),)),
        C("open_unknown_capability", "RFC 5492 3", "alive",
          lambda c: open_msg(c, caps=default_caps(c) + cap(200, b"\x01\x02\x03")) + keepalive(),
          phase="open"),
        C("open_extended_params", "RFC 9072 2", "alive", ext_params, phase="open"),
    ]


def update_reset_cases():
    return [
        C("withdrawn_len_overruns", "RFC 4271 6.3, RFC 7606 3(b)", "notify",
          lambda c: update(withdrawn=b"\x18\x0a\x00\x00", wlen=200), codes=((3, 1),)),
        C("attr_len_overruns_message", "RFC 4271 6.3, RFC 7606 3(b)", "notify",
          lambda c: update(attrs=good_attrs(c), alen=500), codes=((3, 1),)),
        C("nlri_prefix_len_33", "RFC 7606 5.3, 3(i)", "notify",
          lambda c: update(attrs=good_attrs(c), nlri=b"\x21\x0a\x00\x00\x01\x00"), codes=((3, 10),)),
        C("nlri_prefix_overruns", "RFC 7606 5.3", "notify",
          lambda c: update(attrs=good_attrs(c), nlri=b"\x18\x0a\x00"), codes=((3, 10),)),
        C("withdrawn_prefix_len_33", "RFC 7606 5.3", "notify",
          lambda c: update(withdrawn=b"\x21\x0a\x00\x00\x01\x00"), codes=((3, 10),)),
        C("mp_reach_prefix_len_33", "RFC 4760 7, RFC 7606 7.11", "notify",
          lambda c: update(attrs=mp_reach(1, 1, socket.inet_aton(c.peer_id), b"\x21\x0a\x00\x00\x01\x00") +
                           origin() + as_path(c)), codes=((3, 9), (3, 1), (3, 10))),
        C("mp_reach_next_hop_len_3", "RFC 7606 7.11", "notify",
          lambda c: update(attrs=mp_reach(1, 1, b"\xc0\x00\x02", prefix(ROUTE)) + origin() + as_path(c)),
          codes=((3, 9), (3, 1))),
        C("mp_reach_shorter_than_5", "RFC 7606 7.11", "notify",
          lambda c: update(attrs=attr(0x80, 14, b"\x00\x01\x01\x00") + origin() + as_path(c)),
          codes=((3, 9), (3, 1))),
        C("mp_unreach_shorter_than_3", "RFC 7606 7.12", "notify",
          lambda c: update(attrs=attr(0x80, 15, b"\x00\x01")), codes=((3, 9), (3, 1))),
        C("duplicate_mp_reach", "RFC 7606 3(g)", "notify",
          lambda c: update(attrs=mp_reach(1, 1, socket.inet_aton(c.peer_id), prefix(ROUTE)) * 2 +
                           origin() + as_path(c)), codes=((3, 1),)),
        C("unrecognized_well_known", "RFC 4271 6.3", "notify",
          lambda c: update(attrs=good_attrs(c) + attr(0x40, 100, b"\x01"), nlri=prefix(ROUTE)),
          codes=((3, 2),)),
        C("mp_reach_length_overruns", "RFC 7606 3(j)", "notify",
          lambda c: update(attrs=origin() + as_path(c) + b"\x80\x0e\x40\x00\x01\x01\x04"),
          codes=((3, 1), (3, 9))),
        C("attrs_only_bad_origin", "RFC 7606 5.2", "notify",
          lambda c: update(attrs=origin(7) + as_path(c) + next_hop(c)), codes=((3, 6), (3, 1))),
    ]


def withdraw_cases():
    def w(name, ref, attrs_fn):
        return C(name, ref, "withdraw", lambda c: update(attrs=attrs_fn(c), nlri=prefix(ROUTE)),
                 announce_first=True)

    return [
        w("origin_value_5", "RFC 7606 7.1", lambda c: origin(5) + as_path(c) + next_hop(c)),
        w("origin_length_2", "RFC 7606 7.1", lambda c: attr(0x40, 1, b"\x00\x00") + as_path(c) + next_hop(c)),
        w("origin_flags_optional", "RFC 7606 3(c)", lambda c: attr(0xC0, 1, b"\x00") + as_path(c) + next_hop(c)),
        w("as_path_segment_overrun", "RFC 7606 7.2",
          lambda c: origin() + attr(0x40, 2, b"\x02\x05\x00\x00\xfd\xe8") + next_hop(c)),
        w("as_path_count_0", "RFC 7606 7.2", lambda c: origin() + attr(0x40, 2, b"\x02\x00") + next_hop(c)),
        w("as_path_segment_type_7", "RFC 7606 7.2", lambda c: origin() + as_path(c, seg_type=7) + next_hop(c)),
        w("as_path_trailing_octet", "RFC 7606 7.2",
          lambda c: origin() + attr(0x40, 2, as_path(c)[3:] + b"\x00") + next_hop(c)),
        w("as_path_two_octet_on_as4", "RFC 6793, RFC 7606 7.2",
          lambda c: origin() + as_path(c, asns=[c.peer_as, 65010, 65020], width=2) + next_hop(c)),
        w("as_path_as_set", "RFC 9774", lambda c: origin() + as_path(c, seg_type=1) + next_hop(c)),
        w("next_hop_length_5", "RFC 7606 7.3", lambda c: origin() + as_path(c) + attr(0x40, 3, b"\xc0\x00\x02\x01\x00")),
        w("med_length_3", "RFC 7606 7.4", lambda c: good_attrs(c) + attr(0x80, 4, b"\x00\x00\x01")),
        w("communities_length_0", "RFC 7606 7.8", lambda c: good_attrs(c) + attr(0xC0, 8, b"")),
        w("communities_length_5", "RFC 7606 7.8", lambda c: good_attrs(c) + attr(0xC0, 8, b"\x00" * 5)),
        w("large_communities_length_0", "RFC 8092 6", lambda c: good_attrs(c) + attr(0xC0, 32, b"")),
        w("large_communities_length_13", "RFC 8092 6",
          lambda c: good_attrs(c) + attr(0xC0, 32, b"\x00" * 13)),
        w("missing_next_hop", "RFC 7606 3(d)", lambda c: origin() + as_path(c)),
        w("missing_origin", "RFC 7606 3(d)", lambda c: as_path(c) + next_hop(c)),
        w("attr_overruns_path_attributes", "RFC 7606 4",
          lambda c: good_attrs(c) + b"\xc0\x08\x40\x00\x00"),
        w("attr_header_truncated", "RFC 7606 4", lambda c: good_attrs(c) + b"\xc0\x08"),
    ]


def accept_cases():
    def a(name, ref, attrs_fn):
        return C(name, ref, "accept", lambda c: update(attrs=attrs_fn(c), nlri=prefix(ROUTE)))

    def flood(c):
        # 4,000 /32 prefixes in UPDATEs of up to 800 prefixes each.
        out, nets = [], [ipaddress.ip_network(f"100.64.{i // 256}.{i % 256}/32") for i in range(4000)]
        for i in range(0, len(nets), 800):
            out.append(update(attrs=good_attrs(c), nlri=b"".join(prefix(str(n)) for n in nets[i:i + 800])))
        return out

    return [
        a("duplicate_origin_kept_first", "RFC 7606 3(g)", lambda c: origin() + origin(2) + as_path(c) + next_hop(c)),
        a("unknown_optional_transitive", "RFC 4271 5", lambda c: good_attrs(c) + attr(0xC0, 222, b"\x01\x02")),
        a("local_pref_from_ebgp", "RFC 7606 7.5", lambda c: good_attrs(c) + attr(0x40, 5, b"\x00\x00\x00\x64")),
        a("atomic_aggregate_length_1", "RFC 7606 7.6", lambda c: good_attrs(c) + attr(0x40, 6, b"\x00")),
        a("aggregator_length_5", "RFC 7606 7.7", lambda c: good_attrs(c) + attr(0xC0, 7, b"\x00" * 5)),
        a("as4_path_on_as4_session", "RFC 6793 6", lambda c: good_attrs(c) + attr(0xC0, 17, b"\x02\x01\x00\x00\xfd\xe8")),
        a("extended_length_short_attr", "RFC 4271 4.3",
          lambda c: attr(0x40, 1, b"\x00", ext=True) + as_path(c) + next_hop(c)),
        C("nlri_of_unnegotiated_family", "RFC 4760 7, RFC 7606", "alive",
          lambda c: update(attrs=mp_reach(2, 1, b"\x20\x01\x0d\xb8" + b"\x00" * 11 + b"\x01",
                                          prefix("2001:db8:99::/48")) + origin() + as_path(c)),
          expect_count=0),
        C("end_of_rib_ipv4", "RFC 4724 2", "alive", lambda c: update()),
        C("end_of_rib_mp_unreach", "RFC 4724 2", "alive", lambda c: update(attrs=attr(0x80, 15, b"\x00\x01\x01"))),
        C("flood_4000_prefixes", "RFC 7606 (checklist 36)", "alive", flood, observe=6.0, expect_count=4000),
        C("route_refresh_unnegotiated_family", "RFC 2918 4", "alive", lambda c: route_refresh(afi=2)),
        C("route_refresh_subtype_7", "RFC 7313 5", "alive", lambda c: route_refresh(sub=7)),
        C("route_refresh_borr_length_5", "RFC 7313 5", "notify",
          lambda c: route_refresh(sub=1, extra=b"\x00"), codes=((7, 1), (1, 2))),
        C("route_refresh_resends_routes", "RFC 2918 4", "alive", lambda c: route_refresh(),
          expect_resend=True),
    ]


ALL_CASES = header_cases() + fsm_cases() + open_cases() + update_reset_cases() + withdraw_cases() + accept_cases()

# ---------------------------------------------------------------------------------------------
# Session I/O


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.eof = True

    def read_msg(self, deadline):
        """One whole message (type, body, raw) or None at the deadline; Closed at EOF."""
        while True:
            if len(self.buf) >= 19:
                length = struct.unpack("!H", self.buf[16:18])[0]
                if length < 19:
                    raise Closed("agent sent a bad length")
                if len(self.buf) >= length:
                    raw, self.buf = self.buf[:length], self.buf[length:]
                    return raw[18], raw[19:], raw
            if self.eof:
                raise Closed("eof")
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.eof = True
            self.buf += chunk


@dataclasses.dataclass
class Ctx:
    peer_as: int
    peer_id: str
    hold: int
    agent_as: int = 0
    agent_id: str = ""
    four_octet: bool = True


def parse_open(body):
    version, my_as, hold, bid, olen = struct.unpack("!BHH4sB", body[:10])
    caps, params = {}, body[10:10 + olen]
    i = 0
    while i + 2 <= len(params):
        ptype, plen = params[i], params[i + 1]
        val = params[i + 2:i + 2 + plen]
        if ptype == 2:
            j = 0
            while j + 2 <= len(val):
                caps.setdefault(val[j], []).append(val[j + 2:j + 2 + val[j + 1]])
                j += 2 + val[j + 1]
        i += 2 + plen
    asn = my_as
    if 65 in caps and len(caps[65][0]) == 4:
        asn = struct.unpack("!I", caps[65][0])[0]
    return {"version": version, "as": asn, "hold": hold, "id": socket.inet_ntoa(bid), "caps": sorted(caps)}


def parse_prefixes(data, afi):
    out, i = [], 0
    while i < len(data):
        plen = data[i]
        n = (plen + 7) // 8
        raw = data[i + 1:i + 1 + n]
        size = 4 if afi == 1 else 16
        addr = raw + b"\x00" * (size - len(raw))
        out.append(str(ipaddress.ip_network((addr, plen), strict=False)))
        i += 1 + n
    return out


def update_prefixes(body):
    """(announced, withdrawn) prefixes of an UPDATE the agent sent."""
    wlen = struct.unpack("!H", body[:2])[0]
    withdrawn = parse_prefixes(body[2:2 + wlen], 1)
    alen = struct.unpack("!H", body[2 + wlen:4 + wlen])[0]
    attrs = body[4 + wlen:4 + wlen + alen]
    announced = parse_prefixes(body[4 + wlen + alen:], 1)
    i = 0
    while i + 3 <= len(attrs):
        flags, code = attrs[i], attrs[i + 1]
        if flags & 0x10:
            alen_, hdr = struct.unpack("!H", attrs[i + 2:i + 4])[0], 4
        else:
            alen_, hdr = attrs[i + 2], 3
        val = attrs[i + hdr:i + hdr + alen_]
        if code == 14:
            afi, nhl = struct.unpack("!H", val[:2])[0], val[3]
            announced += parse_prefixes(val[5 + nhl:], afi)
        elif code == 15:
            afi = struct.unpack("!H", val[:2])[0]
            withdrawn += parse_prefixes(val[3:], afi)
        i += hdr + alen_
    return announced, withdrawn


class Session:
    """What the agent sent during one session."""

    def __init__(self, conn, ctx):
        self.conn, self.ctx = conn, ctx
        self.notifications, self.keepalives, self.announced = [], 0, []
        self.closed = False
        self.last_ka_sent = time.monotonic()

    def pump(self, seconds, until=None, keepalives=True):
        """Reads for up to `seconds`, sending KEEPALIVEs every hold/3; stops early when
        `until()` holds, at a NOTIFICATION, or at EOF."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if until and until():
                return True
            if keepalives and time.monotonic() - self.last_ka_sent >= self.ctx.hold / 3:
                self.conn.send(keepalive())
                self.last_ka_sent = time.monotonic()
            try:
                m = self.conn.read_msg(min(end, time.monotonic() + 0.2))
            except Closed:
                self.closed = True
                return bool(until and until())
            if m is None:
                continue
            mtype, body, _ = m
            if mtype == KEEPALIVE:
                self.keepalives += 1
            elif mtype == NOTIFICATION:
                self.notifications.append((body[0], body[1], body[2:]))
            elif mtype == UPDATE:
                try:
                    self.announced += update_prefixes(body)[0]
                except (struct.error, IndexError, ValueError):
                    pass
        return bool(until and until())


def run_count_cmd(cmd):
    if not cmd:
        return None
    try:
        out = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=10).stdout
        return int(out.strip())
    except (ValueError, subprocess.TimeoutExpired):
        return None


def wait_count(cmd, want, seconds=8.0, session=None):
    """Polls the agent's accepted-prefix count until it equals `want`; returns the last."""
    if not cmd:
        return None
    end, got = time.monotonic() + seconds, None
    while time.monotonic() < end:
        got = run_count_cmd(cmd)
        if got == want:
            return got
        if session:
            session.pump(0.3)
        else:
            time.sleep(0.3)
    return got


def play(case, conn, ctx, args, result):
    s = Session(conn, ctx)
    dl = time.monotonic() + 10
    try:
        m = conn.read_msg(dl)
    except Closed:
        m = None
    if not m or m[0] != OPEN:
        result["problems"].append("agent sent no OPEN")
        return s
    result["agent_open"] = parse_open(m[1])
    ctx.agent_as, ctx.agent_id = result["agent_open"]["as"], result["agent_open"]["id"]
    ctx.four_octet = 65 in result["agent_open"]["caps"]

    if case.phase == "established":
        conn.send(open_msg(ctx) + keepalive())
        s.last_ka_sent = time.monotonic()
        s.pump(10, until=lambda: s.keepalives > 0)
        if s.keepalives == 0:
            result["problems"].append("session did not come up")
            return s
        # The agent must (re-)announce its routes on every new session.
        want = set(args.expect_route)
        s.pump(10, until=lambda: want <= set(s.announced))
        result["agent_announced"] = sorted(set(s.announced))
        if not want <= set(s.announced):
            result["problems"].append(f"agent did not announce {sorted(want - set(s.announced))}")
        if case.announce_first:
            conn.send(good_update(ctx))
            got = wait_count(args.count_cmd, 1, session=s)
            if args.count_cmd and got != 1:
                result["problems"].append(f"valid route not accepted first (count {got})")
    ka_before, ann_before = s.keepalives, len(s.announced)
    payload = case.send(ctx)
    chunks = payload if isinstance(payload, list) else [payload]
    for ch in chunks:
        conn.send(ch)
        if len(chunks) > 1:
            time.sleep(0.002)
    if case.close_after_send:
        conn.sock.shutdown(socket.SHUT_WR)
    s.pump(case.observe, until=lambda: bool(s.notifications) or s.closed, keepalives=not case.silent)
    if s.notifications and not s.closed:
        s.pump(2.0, until=lambda: s.closed)  # a NOTIFICATION must be followed by the close
    result["keepalives_after"] = s.keepalives - ka_before
    result["resent"] = len(s.announced) - ann_before
    return s


def judge(case, s, result, args):
    p = result["problems"]
    got = [(c, sc) for c, sc, _ in s.notifications]
    result["notifications"] = [f"{c}/{sc} {d.hex()}" for c, sc, d in s.notifications]
    result["agent_closed"] = s.closed
    if case.expect == "notify":
        if not got:
            p.append("no NOTIFICATION")
        elif got[0] not in case.codes:
            p.append(f"NOTIFICATION {got[0][0]}/{got[0][1]}, want one of {list(case.codes)}")
        elif case.data is not None and s.notifications[0][2] != case.data:
            p.append(f"NOTIFICATION data {s.notifications[0][2].hex()}, want {case.data.hex()}")
        if got and not s.closed:
            p.append("connection left open after the NOTIFICATION")
    elif case.expect == "close":
        if got and got[0] not in case.codes:
            p.append(f"answered a NOTIFICATION with {got[0][0]}/{got[0][1]}")
        if not s.closed:
            p.append("agent kept the session after a NOTIFICATION")
    elif case.expect in ("withdraw", "accept", "alive"):
        if got:
            p.append(f"session reset with {got[0][0]}/{got[0][1]}")
        if s.closed:
            p.append("agent closed the session")
        if result.get("keepalives_after", 0) == 0 and not got:
            p.append("agent went quiet (no KEEPALIVE while observing)")
        want = case.expect_count
        if want is None:
            want = {"withdraw": 0, "accept": 1}.get(case.expect)
        if want is not None and args.count_cmd and not got:
            count = wait_count(args.count_cmd, want, session=s)
            result["accepted"] = count
            if count != want:
                p.append(f"agent holds {count} prefixes from the peer, want {want}")
    if case.expect_resend and result.get("resent", 0) == 0:
        p.append("agent did not send its routes again after ROUTE-REFRESH")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=179)
    ap.add_argument("--peer-as", type=int, default=65000, help="this peer's AS (the agent's peer_as)")
    ap.add_argument("--peer-id", default="192.0.2.1", help="this peer's BGP identifier and next hop")
    ap.add_argument("--hold", type=int, default=9, help="hold time offered (the agent keeps alive every third)")
    ap.add_argument("--expect-route", action="append", default=[], help="prefix the agent must announce")
    ap.add_argument("--count-cmd", default="", help="shell command printing the agent's accepted IPv4 prefix count")
    ap.add_argument("--cases", default="", help="comma-separated case names or name prefixes (default all)")
    ap.add_argument("--shard", default="", help="I/N: play every N-th case starting at I (0-based)")
    ap.add_argument("--accept-timeout", type=float, default=40.0, help="longest wait for the agent to connect, beyond its damped idle wait")
    ap.add_argument("--idle-hold", type=float, default=5.0, help="the agent's idle wait after a session ended")
    ap.add_argument("--damping-cap", type=float, default=60.0, help="the longest idle wait the agent's flap damping reaches")
    ap.add_argument("--min-gap", type=float, default=9.0, help="shortest reconnection gap after a session ended")
    ap.add_argument("--max-gap", type=float, default=20.0, help="longest reconnection gap after a session ended")
    ap.add_argument("--report", default="", help="JSON lines file (default stdout)")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    args = ap.parse_args()

    cases = ALL_CASES
    if args.cases:
        wanted = args.cases.split(",")
        cases = [c for c in cases if any(c.name.startswith(w) for w in wanted)]
    if args.shard:
        i, n = map(int, args.shard.split("/"))
        cases = cases[i::n]
    if args.list:
        for c in cases:
            print(f"{c.name:36} {c.expect:8} {c.ref}")
        return 0
    if not cases:
        print("no cases selected", file=sys.stderr)
        return 2

    out = open(args.report, "w") if args.report else sys.stdout
    fam = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    lsock = socket.socket(fam, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.listen, args.port))
    lsock.listen(4)
    failed, ended_at, ends = 0, None, 0
    # One extra session at the end: the agent must come back after the last case too.
    for case in cases + [None]:
        result = {"case": case.name if case else "final_reconnect", "ref": case.ref if case else "",
                  "expect": case.expect if case else "alive", "problems": []}
        # What the flap damping adds to the idle wait after the sessions ended so far.
        damped = (min(args.idle_hold * 2 ** (ends - 1), args.damping_cap) - args.idle_hold
                  if ends else 0.0)
        r, _, _ = select.select([lsock], [], [], args.accept_timeout + damped)
        if not r:
            result["problems"].append(
                f"agent did not connect within {args.accept_timeout + damped:.0f} s")
            result["ok"] = False
            failed += 1
            print(json.dumps(result), file=out, flush=True)
            break
        sock, addr = lsock.accept()
        now = time.monotonic()
        if ended_at is not None:
            gap = now - ended_at
            result["reconnect_gap"] = round(gap, 2)
            # Never sooner than the undamped wait; at the latest, as late as the damping can
            # make it by now (whether a session counts as a flap depends on how long it lasted).
            lo, hi = args.min_gap, args.max_gap + damped
            if not lo <= gap <= hi:
                result["problems"].append(f"reconnected after {gap:.1f} s, want {lo:.1f}..{hi:.1f}")
        conn = Conn(sock)
        ctx = Ctx(peer_as=args.peer_as, peer_id=args.peer_id, hold=args.hold)
        if case is None:
            final = Case("final_reconnect", "", "alive", lambda c: b"", observe=args.hold / 3 + 1.5)
            s = play(final, conn, ctx, args, result)
            judge(final, s, result, args)
        else:
            s = play(case, conn, ctx, args, result)
            if not result["problems"]:
                judge(case, s, result, args)
        if not s.closed:
            conn.send(notification(6, 4))  # Cease, Administrative Reset: end the session
            time.sleep(0.1)
        sock.close()
        ended_at = time.monotonic()
        ends += 1
        result["ok"] = not result["problems"]
        failed += not result["ok"]
        print(json.dumps(result), file=out, flush=True)
    lsock.close()
    print(f"hostile peer: {len(cases) + 1 - failed} passed, {failed} failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
