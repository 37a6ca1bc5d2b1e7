#!/usr/bin/env python3
"""UDP cloud server simulator: server test probes and NAT-type check.

Speaks plain datagrams: a 28-byte head (u32 magic 0xFFABEFC1, zeros, u16
datagram size at offset 26; no 0x0100 flag) in front of one server packet
with the 40-byte front (u32 0xFFFFFFFF, u32 total size, u32 0, u16 coding
flags, u16 0, u16 version 0x0100, u16 type, u32 function id, u32 transaction
id, u32 serial, s32 result, u32 body length). Everything is little-endian
and built by hand with struct (the front and its coding in peerlib). A coded
request is decoded and answered coded. A datagram that is not a sound plain
datagram is logged as "DROP <n> bytes FROM <addr>:<port>: <what is wrong>".

Run on its own:
  tests/peers/cloud_udp.py --port 0 \
      --server 127.0.0.2,group=1,load=5 --server 127.0.0.3,group=1,load=3,delay=30 \
      --nat-second 127.0.0.3
Prints "PORT <n>" when every socket is bound, then one line per message:
  PROBE <server> <index> <configured-bit> FROM <addr>:<port>
  NATC <0x110001|0x110002> <server> FROM <addr>:<port>
  OTHER <function id> FROM <addr>:<port>

Servers: each --server ADDR binds ADDR:PORT (the same port on every
address; the first picks it when --port is 0). Options: group=G and load=L
go into the test answer, delay=MS holds each answer back, list=A+B names
further servers in the answer (which then is exactly 100 + 8 x N bytes).
Faults: badlen adds one byte to the answer; fromalt answers from PORT+1.

NAT-type check (which address sends which answer; the client checks the
sources):
  0x110001 to a server A:PORT is answered three times:
    answer 1 from A:PORT, naming the second server B:PORT (B = --nat-second);
    answer 2 from A:PORT+1 (same address, another port);
    answer 3 from B:PORT+1 (the second server's address, its other port:
    another address; not B:PORT, so that a translator that keeps state for
    unasked packets does not hold the mapping the later 0x110002 needs).
  0x110002 to B:PORT is answered once from B:PORT.
Each answer carries the requester's address and port as this simulator saw
them. Every address named with --server or --nat-second gets sockets on
PORT and PORT+1.
"""
import heapq
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

RB_MAGIC = 0xFFABEFC1
NET_FLAG = 0xFFFFFFFF
FLAG_RUT = 0x0100
F_TEST_SERVER = 0x110101
F_NATC_MULT = 0x110001
F_NATC_IMM = 0x110002


def packet(func_id, body, trans_id=0, serial=0, ptype=1, coded=False):
    """A server packet: 16-byte net head, 24-byte packet head, body."""
    return peerlib.build_packet(ptype, func_id, trans_id, serial, 0, body, coded)


def plain(pkt):
    """A plain datagram around one server packet."""
    size = 28 + len(pkt)
    head = struct.pack("<IIIIIHHHH", RB_MAGIC, 0, 0, 0, 0, 0, 0, 0, size)
    return head + pkt


def parse(data):
    """(function id, transaction id, serial, body, coded) of a plain
    datagram; raises ValueError saying what is wrong."""
    if len(data) < 68:
        raise ValueError("%d bytes, shorter than the 28-byte head and the 40-byte front"
                         % len(data))
    magic, = struct.unpack_from("<I", data, 0)
    flags, = struct.unpack_from("<H", data, 20)
    if magic != RB_MAGIC:
        raise ValueError("magic 0x%08x" % magic)
    if flags & FLAG_RUT:
        raise ValueError("reliable-UDP flag 0x0100 set on a plain datagram")
    (_, _, coding), head, body = peerlib.parse_front(data[28:])
    _, _, func, trans, serial, _, _ = head
    return func, trans, serial, body, (coding & 6) == 2


SERVER_KEYS = {"group": "G", "load": "L", "delay": "MS", "list": "A+B", "badlen": None,
               "fromalt": None}


class Server:
    def __init__(self, spec, error):
        addr, _, options = spec.partition(",")
        self.addr = addr.strip()
        self.group = 0
        self.load = 0
        self.delay = 0.0
        self.more = []
        self.badlen = False
        self.fromalt = False
        try:
            peerlib.ip_to_u32(self.addr)
        except OSError:
            error("--server %s: %r is not an IPv4 address" % (spec, self.addr))
        opts = peerlib.parse_spec(options, SERVER_KEYS, "--server " + spec, error)
        for k, v in opts.items():
            if k == "group":
                self.group = int(v)
            elif k == "load":
                self.load = int(v)
            elif k == "delay":
                self.delay = int(v) / 1000.0
            elif k == "list":
                self.more = [a for a in v.split("+") if a]
            elif k == "badlen":
                self.badlen = True
            elif k == "fromalt":
                self.fromalt = True


def main():
    ap = peerlib.parser(__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--server", action="append", default=[])
    ap.add_argument("--nat-second", default="")
    ap.add_argument("--duration", type=float, default=600.0, help="stop after this many seconds")
    args = ap.parse_args()
    try:
        servers = [Server(s, ap.error) for s in args.server] or [Server("127.0.0.1", ap.error)]
    except ValueError as e:
        ap.error("--server: %s" % e)
    if args.nat_second:
        try:
            peerlib.ip_to_u32(args.nat_second)
        except OSError:
            ap.error("--nat-second %r is not an IPv4 address" % args.nat_second)
    by_addr = {s.addr: s for s in servers}
    addrs = [s.addr for s in servers]
    if args.nat_second and args.nat_second not in addrs:
        addrs.append(args.nat_second)

    def bind_all(port):
        socks = {}
        try:
            for a in addrs:
                for p in (port, port + 1):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    socks[(a, p)] = s
                    s.bind((a, p))
        except OSError:
            for s in socks.values():
                s.close()
            return None
        return socks

    port = args.port
    socks = bind_all(port) if port else None
    for _ in range(50):
        if socks or args.port:
            break
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((addrs[0], 0))
        port = probe.getsockname()[1]
        probe.close()
        if port < 65535:
            socks = bind_all(port)
    if not socks:
        print("cannot bind the server sockets", file=sys.stderr)
        return 1
    print("PORT %d" % port, flush=True)

    pending = []  # (due, seq, sock, bytes, dest)
    seq = 0

    def later(delay, sock, data, dest):
        nonlocal seq
        seq += 1
        heapq.heappush(pending, (time.monotonic() + delay, seq, sock, data, dest))

    end = time.monotonic() + args.duration
    fds = {s.fileno(): (key, s) for key, s in socks.items()}
    while time.monotonic() < end:
        wait = 0.5
        if pending:
            wait = max(0.0, min(wait, pending[0][0] - time.monotonic()))
        ready, _, _ = select.select(list(fds), [], [], wait)
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, s, data, dest = heapq.heappop(pending)
            try:
                s.sendto(data, dest)
            except OSError as e:
                print("SENDFAIL %s %s" % (dest, e), flush=True)
        for fd in ready:
            (laddr, lport), s = fds[fd]
            try:
                data, src = s.recvfrom(65536)
            except OSError:
                continue
            try:
                func, trans, serial, body, coded = parse(data)
            except ValueError as e:
                print("DROP %d bytes FROM %s:%d: %s" % (len(data), src[0], src[1], e), flush=True)
                continue
            srv = by_addr.get(laddr)
            if func == F_TEST_SERVER and lport == port and srv and len(body) >= 9:
                probed, tick, flag = struct.unpack_from("<IIB", body, 0)
                print("PROBE %s %d %d FROM %s:%d" % (peerlib.u32_to_ip(probed), flag & 15, flag >> 4,
                                                     src[0], src[1]), flush=True)
                more = [peerlib.ip_to_u32(a) for a in srv.more]
                ans = struct.pack("<IIB3xIHHHH8x", probed, tick, flag, 0x1234, 0x56, srv.group,
                                  srv.load, len(more))
                for m in more:
                    ans += struct.pack("<II", m, 0)
                if srv.badlen:
                    ans += b"\0"
                sender = socks[(laddr, port + 1)] if srv.fromalt else s
                later(srv.delay, sender, plain(packet(F_TEST_SERVER, ans, trans, serial, coded=coded)), src)
            elif func == F_NATC_MULT and lport == port and len(body) >= 4:
                check_id, = struct.unpack_from("<I", body, 0)
                print("NATC 0x110001 %s FROM %s:%d" % (laddr, src[0], src[1]), flush=True)
                second = args.nat_second or laddr
                senders = [(1, socks[(laddr, port)]), (2, socks[(laddr, port + 1)]),
                           (3, socks[(second, port + 1)])]
                for index, sender in senders:
                    ans = struct.pack("<II", check_id, index) + peerlib.fixed(src[0], 16)
                    ans += struct.pack("<HH", src[1], port if index == 1 else 0)
                    ans += peerlib.fixed(second if index == 1 else "", 16)
                    later(0.0, sender, plain(packet(F_NATC_MULT, ans, trans, serial, coded=coded)), src)
            elif func == F_NATC_IMM and lport == port and len(body) >= 4:
                check_id, = struct.unpack_from("<I", body, 0)
                print("NATC 0x110002 %s FROM %s:%d" % (laddr, src[0], src[1]), flush=True)
                ans = struct.pack("<II", check_id, 1) + peerlib.fixed(src[0], 16)
                ans += struct.pack("<HH", src[1], 0) + peerlib.fixed("", 16)
                later(0.0, s, plain(packet(F_NATC_IMM, ans, trans, serial, coded=coded)), src)
            else:
                print("OTHER 0x%x FROM %s:%d" % (func, src[0], src[1]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
