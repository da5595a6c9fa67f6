"""A router namespace's kernel route as next hops: the ECMP set that Linux forwards over,
whether the route lists its next hops itself (BIRD) or names a next-hop group (FRR's zebra)."""

import re

from .core import IP, run

_VIA = re.compile(r"via (?:inet6? )?([0-9a-f.:]+)")


def kernel_hops(lab_or_ns, ns, prefix=None):
    """The next hops of `prefix`'s route in namespace `ns` (an empty set without one).
    Called as kernel_hops(lab, ns, prefix) or kernel_hops(ns, prefix)."""
    if prefix is None:
        ns, prefix = lab_or_ns, ns
    out = run([IP, "-n", ns, "route", "show", prefix], check=False).stdout
    hops = set(_VIA.findall(out))
    m = re.search(r"nhid (\d+)", out)
    if m and not hops:
        hops = _group_hops(ns, m.group(1))
    return hops


def _group_hops(ns, nhid, depth=0):
    out = run([IP, "-n", ns, "nexthop", "show", "id", nhid], check=False).stdout
    hops = set(_VIA.findall(out))
    m = re.search(r"group (\S+)", out)
    if m and depth < 2:
        for member in m.group(1).split("/"):
            hops |= _group_hops(ns, member.split(",")[0], depth + 1)
    return hops
