#!/usr/bin/env python3
"""Cloud peer-to-peer server simulator (UDP, beside the account server's TCP
port of the same number).

  python3 tests/peers/p2p_server/main.py [--host 127.0.0.1] [--port 8300]
      [--ctl-port 0] [--flag TEXT] [--auth ADDR:PORT] [--all-auth MODE]
      [--storage ADDR:PORT ...] [--punch S] [--state ID=STATE ...]
      [--fault MODE:FUNC[:ARG] ...]

Prints "PORT <udp port> <control port>" once it listens, then one line per
event:
  CHECK <trans> FROM <addr>:<port>          CINP_CLIENT_CHECK_UST (0x140006)
  KEEPALIVE <tick> FROM <addr>:<port>       USTP_NATC_NET_ACTIVE_MSG_EX (0x110004)
  SYN / ESTABLISHED <conn id> / CLOSED <conn id> <why>
  REGISTER <user> <client> <type>           CINP_CLIENT_REG_SERVER (0x140003)
  QUERY_AUTH <user> <client>                CINP_QUERY_AUTH_SRV_ADDR (0x140005)
  QUERY_AUTH_UDP <user> <text> TO <host> FROM <addr>:<port>
                                            the same as one plain 248-byte datagram
  QUERY_STORAGE                             CINP_QUERY_STORAGE_SRV_ADDR (0x140008)
  QUERY_DEV_STATE <trans> <n> <ids,...>     CINP_QUERY_DEV_STATE (0x140004)
  HEARTBEAT <type>                          GCOM_HEARTBEAT (0x000001)
  DEVICE <id> FROM <addr>:<port>            a device agent registered (first time)
  SETUP <dev> <session id> relay=<0|1> -> <result>   STCP_REQU_SETUP_CONNECT (0x120001)
  TCP_TRANS <dev> <session id> -> <result>  STCP_REQU_SETUP_TCP_TRANS_CONNECT (0x120004)
  CLOSE_SESSION <dev> <session id>          STCP_CLOSE_SESSION (0x120003)
  DROP ... / FRAMING_ERROR ...              malformed input

Plain datagrams: a 28-byte head (u32 magic 0xFFABEFC1, zeros, u16 size at
offset 26, no 0x0100 flag) and one packet with the 40-byte front. Packets on
the reliable link: the same front, body little-endian.

Device sessions: device agents (tests/peers/p2p_device.py) register with a
plain datagram of this test network's own (function 0x12FF01, body char[32]
device id, the 72-byte local address table, u16 mode word), and the server
keeps the source it saw as the device's public address. A setup request for
a registered device is answered with that address, the device's table and
mode word, and told to the device (the request body, with the bus's address
as seen here at +236/+252 and the device side's session id at +328, as a
plain request 0x120001 to the device). An unknown device gets result 1
(offline). --no-udp ID answers 700, --relay-direct ID sets the relay-direct
word 2, --dev-mode ID=WORD overrides the mode word; --extra-ports ID=P,P..
(at most 4) puts the device's extra TCP ports at +494, their count in
bits 8-11 of the mode word and 1 in its low nibble (which announces them); with the relay bit the
answer names the --udp-relay address as the only (public) address. The TCP
relay setup names --relay.

Faults (--fault or the control command "fault"): MODE:FUNC[:ARG] with FUNC
a function id (0x140006 ...) and MODE one of
  silent    no answer
  result    answer with result ARG
  short     answer with a body ARG bytes shorter
  badlen    (0x140004) answer one byte longer than its count says
  close     close the link (FIN) instead of answering
Control commands (one line each on the TCP control port; the reply is one
line "OK ..." or "ERR ..."):
  push ID STATE          CINP_PUSH_DEV_STATE on every link
  alarm                  CINP_PUSH_ALARM_INFO
  uplog ADDR PORT        CINP_REQU_UP_LOG_INFO;  stoplog: the stop request
  garbage N ID STATE     N garbage bytes, then a push, in one segment
  split ID STATE         a push in two segments 100 ms apart
  coalesce ID STATE ID STATE   two pushes in one segment
  front SIZE             a lone front declaring SIZE bytes (0, 39, 20 MB ...)
  heartbeat              a GCOM_HEARTBEAT request to the bus
  close | rst            end every link with FIN or RST
  forge-check ADDR PORT  a check answer naming ADDR:PORT, from another port
                         of this host, with the last check's transaction
  forge-keepalive ADDR PORT  the same for the last keep-alive (its tick)
  stale-keepalive ADDR PORT  from the right port with a wrong tick
  fault MODE:FUNC[:ARG] / clearfaults
  stats                  "OK links=N established=N unacked=N" (unacked: segments
                         sent on the links and not yet acknowledged; 0 once the
                         bus holds every byte sent to it)
"""
import argparse
import os
import random
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import peerlib  # noqa: E402
import rudp  # noqa: E402

F_HEARTBEAT = 0x000001
F_ACTIVE = 0x110003
F_ACTIVE_EX = 0x110004
F_TEST_SERVER = 0x110101
F_REG = 0x140003
F_DEV_STATE = 0x140004
F_AUTH = 0x140005
F_CHECK = 0x140006
F_ALL_AUTH = 0x140007
F_STORAGE = 0x140008
F_UP_LOG = 0x140101
F_STOP_LOG = 0x140102
F_ALARM = 0x140110
F_PUSH_STATE = 0x140111
F_SETUP = 0x120001
F_CLOSE_SESSION = 0x120003
F_TCP_TRANS = 0x120004
F_DEV_REGISTER = 0x12FF01
FAULT_MODES = ("silent", "result", "short", "badlen", "close")


def udp_checksum(data):
    """The RFC 1071 sum of the 28-byte head (little-endian words)."""
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | (data[i + 1] << 8)
    if len(data) % 2:
        total += data[-1]
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def plain(pkt):
    return struct.pack("<IIIIIHHHH", rudp.MAGIC, 0, 0, 0, 0, 0, 0, 0, 28 + len(pkt)) + pkt


def packet(ptype, func, trans, body=b"", result=0, serial=0):
    return peerlib.build_packet(ptype, func, trans, serial, result, body)


def fault_spec(text):
    parts = text.split(":")
    if len(parts) < 2 or parts[0] not in FAULT_MODES:
        raise argparse.ArgumentTypeError("fault must be MODE:FUNC[:ARG] with MODE one of %s"
                                         % ", ".join(FAULT_MODES))
    int(parts[1], 0)
    if len(parts) > 2:
        int(parts[2], 0)
    return (parts[0], int(parts[1], 0), int(parts[2], 0) if len(parts) > 2 else 0)


def addr_port(text):
    a, sep, p = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("%r is not ADDR:PORT" % text)
    try:
        peerlib.ip_to_u32(a)
    except OSError:
        raise argparse.ArgumentTypeError("%r is not an IPv4 address" % a)
    if not 0 <= int(p) <= 65535:
        raise argparse.ArgumentTypeError("port %s out of range" % p)
    return a, int(p)


def dev_state(text):
    i, sep, s = text.partition("=")
    if not sep or not i:
        raise argparse.ArgumentTypeError("%r is not ID=STATE" % text)
    return i, int(s, 0)


class Server:
    def __init__(self, args, sock, ctl):
        self.args = args
        self.sock = sock
        self.ctl = ctl
        self.conns = {}   # (addr, peer id) -> Conn
        self.by_own = {}  # own id -> Conn
        self.parsers = {}  # own id -> bytearray of the incoming stream
        self.faults = {f[1]: f for f in args.fault}
        self.states = dict(args.state)
        self.last_check = None      # (trans, src)
        self.last_keepalive = None  # (packet, src)
        self.later = []  # (due, fn)
        self.forge = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.forge.bind((args.host, 0))
        self.devices = {}  # id -> (source, 72-byte table, mode word)
        self.dev_modes = dict(args.dev_mode)
        self.extra_ports = dict(args.extra_ports)

    # ---- output
    def send(self, addr, data):
        try:
            self.sock.sendto(data, addr)
        except OSError as e:
            peerlib.say("SENDFAIL", "%s:%d" % addr, e)

    def established(self, conn):
        peerlib.say("ESTABLISHED", conn.own_id, "FROM", "%s:%d" % conn.addr)

    def closed(self, conn, why):
        peerlib.say("CLOSED", conn.own_id, why)
        self.conns.pop((conn.addr, conn.peer_id), None)
        self.by_own.pop(conn.own_id, None)
        self.parsers.pop(conn.own_id, None)

    def links(self):
        return [c for c in self.conns.values() if c.established and not c.closed]

    # ---- plain datagrams
    def on_plain(self, data, src):
        try:
            (_, _, _), head, body = peerlib.parse_front(data[28:])
        except ValueError as e:
            peerlib.say("DROP", len(data), "bytes FROM", "%s:%d:" % src, e)
            return
        _, ptype, func, trans, serial, _, _ = head
        fault = self.faults.get(func)
        if func == F_CHECK and ptype == 0:
            if len(body) < 52:
                peerlib.bad("CHECK", "body of %d bytes" % len(body), src)
                return
            peerlib.say("CHECK", trans, "FROM", "%s:%d" % src)
            self.last_check = (trans, src)
            if fault and fault[0] == "silent":
                return
            ans = body[:32] + peerlib.fixed(src[0], 16) + struct.pack("<HH", src[1], 0)
            result = fault[2] if fault and fault[0] == "result" else 0
            if fault and fault[0] == "short":
                ans = ans[:max(0, len(ans) - fault[2])]
            self.send(src, plain(packet(1, F_CHECK, trans, ans, result, serial)))
        elif func == F_ACTIVE_EX and ptype == 0:
            if len(body) < 88:
                peerlib.bad("KEEPALIVE", "body of %d bytes" % len(body), src)
                return
            tick, = struct.unpack_from("<I", body, 24)
            peerlib.say("KEEPALIVE", tick, "FROM", "%s:%d" % src)
            ans = bytearray(body)
            struct.pack_into("<H", ans, 36, src[1])
            ans[38:54] = peerlib.fixed(src[0], 16)
            pkt = packet(1, F_ACTIVE_EX, trans, bytes(ans), 0, serial)
            self.last_keepalive = (bytes(ans), trans, src)
            if fault and fault[0] == "silent":
                return
            self.send(src, plain(pkt))
        elif func == F_DEV_REGISTER and ptype == 0:
            if len(body) < 108:
                peerlib.bad("DEVICE", "body of %d bytes" % len(body), src)
                return
            dev = peerlib.ctext(body[:32])
            if not dev:
                peerlib.bad("DEVICE", "empty device id", src)
                return
            mode, = struct.unpack_from("<H", body, 104)
            if dev not in self.devices or self.devices[dev][0] != src:
                peerlib.say("DEVICE", dev, "FROM", "%s:%d" % src)
            self.devices[dev] = (src, bytes(body[32:104]), mode)
            self.send(src, plain(packet(1, F_DEV_REGISTER, trans, body[:32], 0, serial)))
        elif func == F_ACTIVE_EX and ptype == 1:
            peerlib.say("KEEPALIVE_ECHO FROM", "%s:%d" % src)
        elif func == F_TEST_SERVER and ptype == 0 and len(body) >= 9:
            probed, tick, flag = struct.unpack_from("<IIB", body, 0)
            peerlib.say("PROBE FROM", "%s:%d" % src)
            ans = struct.pack("<IIB3xIHHHH8x", probed, tick, flag, 0x1234, 0x56, 1, 1, 0)
            self.send(src, plain(packet(1, F_TEST_SERVER, trans, ans, 0, serial)))
        elif func == F_AUTH and ptype == 0:
            self.on_plain_auth(data, trans, serial, src, fault)
        else:
            peerlib.say("OTHER 0x%x type %d FROM" % (func, ptype), "%s:%d" % src)

    def on_plain_auth(self, d, trans, serial, src, fault):
        """The account-server query as one plain datagram of 248 bytes."""
        cs, size = struct.unpack_from("<HH", d, 24)
        sum_ok = udp_checksum(d[:24] + b"\0\0" + d[26:28]) == cs
        front = struct.unpack_from("<IIHHII", d, 28)[:2] + struct.unpack_from("<HHI", d, 44)
        if (len(d) != 248 or size != 248 or not sum_ok or any(d[4:24]) or
                front != (0xFFFFFFFF, 220, 0x0100, 0, F_AUTH) or
                struct.unpack_from("<I", d, 64)[0] != 180 or any(d[132:])):
            peerlib.bad("QUERY_AUTH_UDP", "datagram of %d bytes, length %d, checksum %s, front %r"
                        % (len(d), size, "ok" if sum_ok else "wrong", front), src)
            return
        peerlib.say("QUERY_AUTH_UDP", peerlib.ctext(d[68:100]), peerlib.ctext(d[100:132]),
                    "TO", self.args.host, "FROM", "%s:%d" % src)
        if fault and fault[0] == "silent":
            return
        a, p = self.args.auth
        body = bytearray(d[68:248])
        body[64:] = bytes(116)
        body[160:176] = peerlib.fixed(a, 16)
        struct.pack_into("<H", body, 176, p)
        result = fault[2] if fault and fault[0] == "result" else 0
        self.send(src, plain(packet(1, F_AUTH, trans, bytes(body), result, serial)))

    # ---- reliable-UDP datagrams
    def on_rudp(self, data, src):
        try:
            dest, sid, seq, ack, flags, payload = rudp.parse(data)
        except ValueError as e:
            peerlib.say("DROP", len(data), "bytes FROM", "%s:%d:" % src, e)
            return
        if dest == 0:
            if flags & rudp.F_SYN and not flags & rudp.F_ACK:
                key = (src, sid)
                conn = self.conns.get(key)
                if not conn:
                    conn = rudp.Conn(self, src, sid, seq, bool(flags & rudp.F_OPTION))
                    self.conns[key] = conn
                    self.by_own[conn.own_id] = conn
                    self.parsers[conn.own_id] = bytearray()
                    peerlib.say("SYN FROM", "%s:%d" % src)
                conn.send_synack()
            elif flags & rudp.F_FIN:
                self.send(src, rudp.datagram(sid, dest, 0, 0, rudp.F_ACK | rudp.F_RUT))
            return
        conn = self.by_own.get(dest)
        if not conn:
            if flags & rudp.F_FIN:
                self.send(src, rudp.datagram(sid, dest, 0, 0, rudp.F_ACK | rudp.F_RUT))
            return
        conn.addr = src
        got = conn.input(seq, ack, flags, payload)
        if got and conn.own_id in self.parsers:
            buf = self.parsers[conn.own_id]
            buf += got
            self.drain(conn, buf)

    def drain(self, conn, buf):
        while len(buf) >= 40:
            flag, total = struct.unpack_from("<II", buf, 0)
            if flag != peerlib.NET_HEAD_FLAG or total < 40:
                peerlib.say("FRAMING_ERROR flag 0x%08x size %d" % (flag, total))
                conn.close(rst=True)
                return
            if len(buf) < total:
                return
            data = bytes(buf[:total])
            del buf[:total]
            try:
                _, head, body = peerlib.parse_front(data)
            except ValueError as e:
                peerlib.say("FRAMING_ERROR", e)
                conn.close(rst=True)
                return
            self.on_link_packet(conn, head, body)
            if conn.closed:
                return

    def answer(self, conn, func, trans, body, serial=0):
        fault = self.faults.get(func)
        if fault:
            mode, _, arg = fault
            if mode == "silent":
                return
            if mode == "close":
                conn.close()
                return
            if mode == "short":
                body = body[:max(0, len(body) - arg)]
            if mode == "badlen":
                body = body + b"\0"
            result = arg if mode == "result" else 0
        else:
            result = 0
        conn.send_bytes(packet(1, func, trans, body, result, serial))

    def on_link_packet(self, conn, head, body):
        _, ptype, func, trans, serial, _, _ = head
        text = lambda off, size: peerlib.ctext(body[off:off + size])  # noqa: E731
        if func == F_HEARTBEAT:
            peerlib.say("HEARTBEAT", ptype)
            if ptype == 0 and not (self.faults.get(func) and self.faults[func][0] == "silent"):
                conn.send_bytes(packet(1, F_HEARTBEAT, trans, b"", 0, serial))
            return
        if func == F_REG and ptype == 0:
            if len(body) < 268:
                peerlib.bad("REGISTER", "body of %d bytes" % len(body))
                return
            ctype, = struct.unpack_from("<I", body, 264)
            peerlib.say("REGISTER", text(0, 32), text(32, 128), ctype)
            ans = bytearray(360)
            struct.pack_into("<H", ans, 326, self.args.punch)
            ans[328:360] = peerlib.fixed(self.args.flag, 32)
            self.answer(conn, F_REG, trans, bytes(ans), serial)
            return
        if func == F_AUTH and ptype == 0:
            peerlib.say("QUERY_AUTH", text(0, 32), text(32, 128))
            a, p = self.args.auth
            if self.args.all_auth is not None:
                mode = self.args.all_auth
                ans = peerlib.fixed(a, 16) + struct.pack("<IHH", mode, p, 0)
                if mode == 0:
                    ans += peerlib.fixed("auth-list-text", 128)
                else:
                    extra = ["10.0.0.%d" % i for i in range(1, 4)]
                    ans += b"\0" * 128 + struct.pack("<I", len(extra))
                    ans += b"".join(peerlib.fixed(x, 16) for x in extra)
                self.answer(conn, F_ALL_AUTH, trans, ans, serial)
            else:
                ans = bytearray(180)
                ans[160:176] = peerlib.fixed(a, 16)
                struct.pack_into("<H", ans, 176, p)
                self.answer(conn, F_AUTH, trans, bytes(ans), serial)
            return
        if func == F_STORAGE and ptype == 0:
            peerlib.say("QUERY_STORAGE")
            ans = struct.pack("<HH", len(self.args.storage), 0)
            for a, p in self.args.storage:
                ans += peerlib.fixed(a, 16) + struct.pack("<HH", p, 0)
            self.answer(conn, F_STORAGE, trans, ans, serial)
            return
        if func == F_DEV_STATE and ptype == 0:
            if len(body) < 8:
                peerlib.bad("QUERY_DEV_STATE", "body of %d bytes" % len(body))
                return
            n, = struct.unpack_from("<i", body, 0)
            if n < 0 or len(body) < 8 + 36 * n:
                peerlib.bad("QUERY_DEV_STATE", "count %d in a body of %d bytes" % (n, len(body)))
                return
            ids = [text(8 + 36 * i, 32) for i in range(n)]
            peerlib.say("QUERY_DEV_STATE", trans, n, ",".join(ids))
            ans = struct.pack("<ii", n, 30)
            for i in ids:
                ans += peerlib.fixed(i, 32) + struct.pack("<I", self.states.get(i, 0))
            self.answer(conn, F_DEV_STATE, trans, ans, serial)
            return
        if func == F_SETUP and ptype == 0:
            self.on_setup(conn, trans, serial, body)
            return
        if func == F_TCP_TRANS and ptype == 0:
            if len(body) < 252:
                peerlib.bad("TCP_TRANS", "body of %d bytes" % len(body))
                return
            dev, sid = text(0, 32), struct.unpack_from("<I", body, 224)[0]
            ans = bytearray(252)
            struct.pack_into("<I", ans, 224, sid)
            result = 0
            if self.args.relay and dev in self.devices:
                ans[228:244] = peerlib.fixed(self.args.relay[0], 16)
                struct.pack_into("<HHI", ans, 244, self.args.relay[1], 0,
                                 random.randint(1, 0x7FFFFFFF))
            else:
                result = 1
            peerlib.say("TCP_TRANS", dev, sid, "->", result)
            self.answer_result(conn, F_TCP_TRANS, trans, bytes(ans), serial, result)
            return
        if func == F_CLOSE_SESSION and ptype == 0:
            if len(body) < 104:
                peerlib.bad("CLOSE_SESSION", "body of %d bytes" % len(body))
                return
            peerlib.say("CLOSE_SESSION", text(0, 32), struct.unpack_from("<I", body, 100)[0])
            return
        peerlib.say("OTHER_LINK 0x%x type %d" % (func, ptype))

    def answer_result(self, conn, func, trans, body, serial, result):
        if result == 0 or func in self.faults:
            self.answer(conn, func, trans, body, serial)
        else:
            conn.send_bytes(packet(1, func, trans, body, result, serial))

    def on_setup(self, conn, trans, serial, body):
        if len(body) < 524:
            peerlib.bad("SETUP", "body of %d bytes" % len(body))
            return
        dev = peerlib.ctext(body[:32])
        sid, = struct.unpack_from("<I", body, 224)
        flags, = struct.unpack_from("<H", body, 490)
        relay = 1 if flags & 0x10 else 0
        ans = bytearray(494 + 8)
        struct.pack_into("<I", ans, 224, sid)
        known = self.devices.get(dev)
        result = 0
        if not known or self.states.get(dev, 1) == 0:
            result = 1
        else:
            src, table, mode = known
            mode = self.dev_modes.get(dev, mode)
            devsid = random.randint(1, 0x7FFFFFFF)
            struct.pack_into("<III", ans, 328, devsid, 1, 1)
            if dev in self.args.no_udp:
                result = 700
            elif relay and self.args.udp_relay:
                ans[340:356] = peerlib.fixed(self.args.udp_relay[0], 16)
                struct.pack_into("<HH", ans, 356, self.args.udp_relay[1], 0)
            else:
                ans[340:356] = peerlib.fixed(src[0], 16)
                struct.pack_into("<HH", ans, 356, src[1], 0)
                ans[360:432] = table
            if dev in self.args.relay_direct:
                struct.pack_into("<I", ans, 432, 2)
            ports = self.extra_ports.get(dev, [])
            if ports:
                mode = (mode & ~0x0F0F) | 1 | (len(ports) << 8)
                for i, p in enumerate(ports):
                    struct.pack_into("<H", ans, 494 + 2 * i, p)
            struct.pack_into("<H", ans, 490, mode)
            if result == 0 and not relay:
                notice = bytearray(body[:524])
                notice[236:252] = peerlib.fixed(conn.addr[0], 16)
                struct.pack_into("<H", notice, 252, conn.addr[1])
                struct.pack_into("<I", notice, 328, devsid)
                self.send(src, plain(packet(0, F_SETUP, trans, bytes(notice))))
        peerlib.say("SETUP", dev, sid, "relay=%d" % relay, "->", result)
        self.answer_result(conn, F_SETUP, trans, bytes(ans), serial, result)

    # ---- control
    def push_packet(self, dev, state):
        return packet(0, F_PUSH_STATE, 0, peerlib.fixed(dev, 32) + struct.pack("<i", int(state)))

    def to_links(self, data, segments=None):
        n = 0
        for c in self.links():
            if segments:
                for i, seg in enumerate(segments):
                    self.later.append((time.monotonic() + 0.1 * i,
                                       lambda c=c, seg=seg: c.send_segment(seg)))
            else:
                c.send_bytes(data)
            n += 1
        return n

    def command(self, line):
        w = line.split()
        if not w:
            return "ERR empty"
        cmd, a = w[0], w[1:]
        try:
            if cmd == "push" and len(a) == 2:
                return "OK %d" % self.to_links(self.push_packet(a[0], a[1]))
            if cmd == "alarm":
                return "OK %d" % self.to_links(packet(0, F_ALARM, 0, b"\0" * 8))
            if cmd == "uplog" and len(a) == 2:
                body = peerlib.fixed(a[0], 16) + struct.pack("<HH", int(a[1]), 0)
                return "OK %d" % self.to_links(packet(0, F_UP_LOG, 0, body))
            if cmd == "stoplog":
                return "OK %d" % self.to_links(packet(0, F_STOP_LOG, 0))
            if cmd == "garbage" and len(a) == 3:
                junk = bytes((0x5A + i) & 0xFF for i in range(int(a[0])))
                return "OK %d" % self.to_links(junk + self.push_packet(a[1], a[2]))
            if cmd == "split" and len(a) == 2:
                p = self.push_packet(a[0], a[1])
                return "OK %d" % self.to_links(None, [p[:23], p[23:]])
            if cmd == "coalesce" and len(a) == 4:
                both = self.push_packet(a[0], a[1]) + self.push_packet(a[2], a[3])
                return "OK %d" % self.to_links(None, [both])
            if cmd == "front" and len(a) == 1:
                size = int(a[0], 0)
                front = struct.pack("<IIIHH", peerlib.NET_HEAD_FLAG, size, 0, 0, 0)
                front += struct.pack("<HHIIIiI", 0x0100, 0, F_PUSH_STATE, 0, 0, 0,
                                     max(0, size - 40))
                return "OK %d" % self.to_links(None, [front])
            if cmd == "heartbeat":
                return "OK %d" % self.to_links(packet(0, F_HEARTBEAT, 7))
            if cmd in ("close", "rst"):
                n = 0
                for c in list(self.conns.values()):
                    c.close(rst=cmd == "rst")
                    n += 1
                return "OK %d" % n
            if cmd == "forge-check" and len(a) == 2:
                if not self.last_check:
                    return "ERR no check seen"
                trans, src = self.last_check
                ans = peerlib.fixed("", 32) + peerlib.fixed(a[0], 16) + struct.pack("<HH", int(a[1]), 0)
                self.forge.sendto(plain(packet(1, F_CHECK, trans, ans)), src)
                return "OK"
            if cmd in ("forge-keepalive", "stale-keepalive") and len(a) == 2:
                if not self.last_keepalive:
                    return "ERR no keep-alive seen"
                body, trans, src = self.last_keepalive
                ans = bytearray(body)
                struct.pack_into("<H", ans, 36, int(a[1]))
                ans[38:54] = peerlib.fixed(a[0], 16)
                if cmd == "stale-keepalive":
                    tick, = struct.unpack_from("<I", ans, 24)
                    struct.pack_into("<I", ans, 24, (tick + 12345) & 0xFFFFFFFF)
                sender = self.forge if cmd == "forge-keepalive" else self.sock
                sender.sendto(plain(packet(1, F_ACTIVE_EX, trans, bytes(ans))), src)
                return "OK"
            if cmd == "fault" and len(a) == 1:
                f = fault_spec(a[0])
                self.faults[f[1]] = f
                return "OK"
            if cmd == "clearfaults":
                self.faults.clear()
                return "OK"
            if cmd == "stats":
                return "OK links=%d established=%d unacked=%d" % (
                    len(self.conns), len(self.links()),
                    sum(len(c.unacked) for c in self.conns.values()))
        except (ValueError, argparse.ArgumentTypeError) as e:
            return "ERR %s" % e
        return "ERR unknown command %r" % line

    def tick(self):
        now = time.monotonic()
        due = [x for x in self.later if x[0] <= now]
        self.later = [x for x in self.later if x[0] > now]
        for _, fn in due:
            fn()
        for c in list(self.conns.values()):
            c.resend(now)


def extra_ports(text):
    dev, sep, ports = text.partition("=")
    try:
        values = [int(p) for p in ports.split(",")]
    except ValueError:
        values = []
    if not sep or not dev or not 1 <= len(values) <= 4 or any(not 0 < p < 65536 for p in values):
        raise argparse.ArgumentTypeError("%r is not ID=PORT[,PORT...] (1 to 4 ports)" % text)
    return dev, values


def main():
    ap = peerlib.parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8300)
    ap.add_argument("--ctl-port", type=int, default=0)
    ap.add_argument("--flag", default="sim-flag", help="server flag text of the answers")
    ap.add_argument("--auth", type=addr_port, default=("127.0.0.1", 8300))
    ap.add_argument("--all-auth", type=int, default=None, metavar="MODE",
                    help="answer the address query with the all-servers answer")
    ap.add_argument("--storage", type=addr_port, action="append", default=[])
    ap.add_argument("--punch", type=int, default=6)
    ap.add_argument("--extra-ports", type=extra_ports, action="append", default=[],
                    metavar="ID=P,P")
    ap.add_argument("--state", type=dev_state, action="append", default=[])
    ap.add_argument("--fault", type=fault_spec, action="append", default=[])
    ap.add_argument("--relay", type=addr_port, default=None, help="TCP relay server")
    ap.add_argument("--udp-relay", type=addr_port, default=None, help="UDP relay address")
    ap.add_argument("--no-udp", action="append", default=[], metavar="ID")
    ap.add_argument("--relay-direct", action="append", default=[], metavar="ID")
    ap.add_argument("--dev-mode", type=dev_state, action="append", default=[], metavar="ID=WORD")
    ap.add_argument("--netns", default=None, help="enter this named network namespace first")
    args = ap.parse_args()
    try:
        peerlib.ip_to_u32(args.host)
    except OSError:
        ap.error("--host %r is not an IPv4 address" % args.host)
    if args.netns:
        peerlib.enter_netns(args.netns)
    peerlib.fail_loudly()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ctl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ctl.bind(("127.0.0.1", args.ctl_port))
    ctl.listen(4)
    srv = Server(args, sock, ctl)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    peerlib.say("PORT", sock.getsockname()[1], ctl.getsockname()[1])
    clients = {}  # fd -> (socket, bytearray)
    while True:
        fds = [sock, ctl] + [c for c, _ in clients.values()]
        ready, _, _ = select.select(fds, [], [], 0.05)
        for r in ready:
            if r is sock:
                try:
                    data, src = sock.recvfrom(65536)
                except OSError:
                    continue
                if len(data) >= 22 and struct.unpack_from("<I", data)[0] == rudp.MAGIC and \
                        not struct.unpack_from("<H", data, 20)[0] & rudp.F_RUT:
                    srv.on_plain(data, src)
                else:
                    srv.on_rudp(data, src)
            elif r is ctl:
                c, _ = ctl.accept()
                clients[c.fileno()] = (c, bytearray())
            else:
                c, buf = clients[r.fileno()]
                chunk = c.recv(4096)
                if not chunk:
                    del clients[r.fileno()]
                    c.close()
                    continue
                buf += chunk
                while b"\n" in buf:
                    line, _, rest = bytes(buf).partition(b"\n")
                    buf[:] = rest
                    reply = srv.command(line.decode("utf-8", "replace").strip())
                    peerlib.say("CTL", line.decode("utf-8", "replace").strip(), "->", reply)
                    c.sendall(reply.encode() + b"\n")
        srv.tick()


if __name__ == "__main__":
    sys.exit(main())
