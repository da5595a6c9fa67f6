"""Packet captures: tcpdump on one interface of a lab namespace, written to a pcap file, and
the BGP messages in it (TCP streams reassembled per direction, each message stamped with the
capture time of the segment that completed it)."""
import ipaddress
import signal
import struct
import subprocess
import time

TYPES = {1: "OPEN", 2: "UPDATE", 3: "NOTIFICATION", 4: "KEEPALIVE", 5: "ROUTE-REFRESH"}


class Capture:
    """tcpdump on `ifname` of namespace `ns` until stop(); nanosecond time stamps."""

    def __init__(self, lab, ns, ifname, name="capture", filt="tcp port 179"):
        self.lab, self.file = lab, lab.path(f"{name}.pcap")
        self.out = lab.path(f"{name}.out")
        self.proc = lab.popen(ns, ["tcpdump", "-i", ifname, "-s", "0", "-U", "-n",
                                   "--immediate-mode", "-B", "65536", "-w", self.file,
                                   "--time-stamp-precision=nano", filt],
                              stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while b"listening on" not in _read(self.out):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"tcpdump did not start: {_read(self.out)!r}")
            time.sleep(0.02)

    def stop(self):
        """Ends the capture (what is in flight is written first); the pcap file's path."""
        time.sleep(0.2)
        self.lab.stop(self.proc, signal.SIGINT)
        return self.file

    def packets(self):
        """(time, src, sport, dst, dport, TCP flags, payload) of every TCP segment so far."""
        out = []
        for ts, lt, data in _packets(self.file):
            p = _ip_tcp(lt, data)
            if p:
                out.append((ts,) + p[:4] + p[5:])
        return out

    def messages(self):
        return list(messages(self.file))


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""

def _packets(path):
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        if magic == 0xA1B23C4D:
            endian, scale = "<", 1e-9
        elif magic == 0xA1B2C3D4:
            endian, scale = "<", 1e-6
        else:
            endian = ">"
            scale = 1e-9 if struct.unpack(">I", head[:4])[0] == 0xA1B23C4D else 1e-6
        linktype = struct.unpack(endian + "I", head[20:24])[0]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            if len(data) < incl:
                return
            yield sec + frac * scale, linktype, data


def _ip_tcp(linktype, data):
    if linktype == 1:  # Ethernet
        if len(data) < 14:
            return None
        etype = struct.unpack(">H", data[12:14])[0]
        data = data[14:]
        if etype == 0x8100 and len(data) >= 4:
            etype = struct.unpack(">H", data[2:4])[0]
            data = data[4:]
    elif linktype == 113:  # Linux cooked
        etype = struct.unpack(">H", data[14:16])[0]
        data = data[16:]
    else:
        return None
    if etype == 0x0800 and len(data) >= 20:
        ihl = (data[0] & 15) * 4
        total = struct.unpack(">H", data[2:4])[0]
        if data[9] != 6:
            return None
        src, dst = str(ipaddress.IPv4Address(data[12:16])), str(ipaddress.IPv4Address(data[16:20]))
        seg = data[ihl:total]
    elif etype == 0x86DD and len(data) >= 40:
        if data[6] != 6:
            return None
        plen = struct.unpack(">H", data[4:6])[0]
        src, dst = str(ipaddress.IPv6Address(data[8:24])), str(ipaddress.IPv6Address(data[24:40]))
        seg = data[40:40 + plen]
    else:
        return None
    if len(seg) < 20:
        return None
    sport, dport, seq = struct.unpack(">HHI", seg[:8])
    flags = seg[13]
    off = (seg[12] >> 4) * 4
    return src, sport, dst, dport, seq, flags, seg[off:]


def messages(path):
    """Yields (time, src, dst, type name, body bytes) for every BGP message in the capture."""
    streams = {}
    for ts, lt, data in _packets(path):
        p = _ip_tcp(lt, data)
        if not p:
            continue
        src, sport, dst, dport, seq, flags, payload = p
        key = (src, sport, dst, dport)
        st = streams.get(key)
        if flags & 0x02:  # SYN: a new stream in this direction
            streams[key] = {"next": (seq + 1) & 0xFFFFFFFF, "buf": b""}
            continue
        if st is None or not payload:
            continue
        # Drop retransmitted bytes; veths do not reorder, so a gap ends the stream's parse.
        delta = (seq - st["next"]) & 0xFFFFFFFF
        if delta != 0:
            back = (st["next"] - seq) & 0xFFFFFFFF
            if back < len(payload):
                payload = payload[back:]
            else:
                continue
        st["next"] = (st["next"] + len(payload)) & 0xFFFFFFFF
        buf = st["buf"] + payload
        while len(buf) >= 19:
            length = struct.unpack(">H", buf[16:18])[0]
            if length < 19 or len(buf) < length:
                break
            yield ts, src, dst, TYPES.get(buf[18], str(buf[18])), buf[19:length]
            buf = buf[length:]
        st["buf"] = buf


def _prefixes(b):
    out = []
    i = 0
    while i < len(b):
        plen = b[i]
        n = (plen + 7) // 8
        addr = b[i + 1:i + 1 + n] + bytes(4 - n)
        out.append(f"{ipaddress.IPv4Address(addr[:4])}/{plen}")
        i += 1 + n
    return out


def update_prefixes(body):
    """(withdrawn, announced) IPv4 prefixes of an UPDATE body (the classic fields)."""
    wl = struct.unpack(">H", body[:2])[0]
    withdrawn = _prefixes(body[2:2 + wl])
    al = struct.unpack(">H", body[2 + wl:4 + wl])[0]
    nlri = _prefixes(body[4 + wl + al:])
    return withdrawn, nlri


def established_time(msgs, a, b):
    """The moment both sides are Established: the second KEEPALIVE after the OPENs of a
    session between a and b."""
    opens, keep = set(), 0
    for ts, src, dst, typ, _ in msgs:
        if {src, dst} != {a, b}:
            continue
        if typ == "OPEN":
            opens.add(src)
            keep = 0
        elif typ == "KEEPALIVE" and len(opens) == 2:
            keep += 1
            if keep == 2:
                return ts
    return None
