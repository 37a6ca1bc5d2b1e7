#!/usr/bin/env python3
"""Alarm-server simulator: the UDP address-query server and the TCP alarm
server the alarm receiver talks to.

  python3 tests/peers/alarm_server.py [--port 0] [--udp-hosts 127.0.0.1,...]
      [--answer-from N] [--bad-answers] [--login-results R,R,...]
      [--hb-request] [--no-hb-answer] [--push KIND ...] [--anno-len N]

Prints "PORT <udp> <tcp> <redirect tcp> <decoy tcp>". The UDP port is bound
on every address of --udp-hosts. A query (248 bytes: the 28-byte datagram
head with magic 0xFFABEFC1, checksum and size, the 40-byte front with
function 0x140005 and body length 180, user text at +68, text at +100) is
checked and logged as QUERY n=<count> to=<local address> user=<text>;
from query --answer-from on it is answered with the TCP server's address and
port (u16 at 244, text at 228). --bad-answers first sends, for every query,
an answer whose size field is wrong, one with result 1, and a valid answer
from another socket that points at the decoy listener.
A datagram of the four bytes "MARK" is logged as MARK <local address> and not
answered: a test sends one after the receiver's queries to know that the
simulator has handled (and answered) them all.

TCP (the 40-byte front): the login 0x30153 (284-byte body) is logged as
LOGIN port=<listener> user=<text> value=<n> and answered with the next of
--login-results (default 0; 11 redirects to the redirect listener; the last
result repeats). Heartbeat requests are answered (HB_REQ) unless
--no-hb-answer; --hb-request sends one heartbeat request after the login
and logs the echo as HB_ECHO type=<t>. After a login with result 0 the
--push messages go out: dev (0x30407), cam (0x3040A), cam2 (0x3040B),
village (0x30408), anno (0x30409, a text of --anno-len characters).
"""
import os
import socket
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cloud_tcp"))
import framing  # noqa: E402
import peerlib  # noqa: E402
from framing import HEARTBEAT, REQUEST, RESPONSE, Packet  # noqa: E402

MAGIC = 0xFFABEFC1
QUERY_FUNC = 0x140005
LOGIN = 0x30153
PUSHES = {"dev": 0x30407, "cam": 0x3040A, "cam2": 0x3040B, "village": 0x30408, "anno": 0x30409}


def say(*parts):
    peerlib.say(*parts)


def checksum(data):
    """Internet checksum (16-bit one's complement sum, little-endian words)."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def datagram_head(total):
    head = bytearray(struct.pack("<I", MAGIC) + bytes(22) + struct.pack("<H", total))
    struct.pack_into("<H", head, 24, checksum(bytes(head)))
    return bytes(head)


def answer(addr, port, size_field=None, result=0):
    out = bytearray(248)
    out[0:28] = datagram_head(248)
    out[28:68] = peerlib.build_packet(RESPONSE, QUERY_FUNC, 0, 0, result, bytes(180))[:40]
    out[228:244] = peerlib.fixed(addr, 16)
    struct.pack_into("<H", out, 244, port)
    if size_field is not None:
        struct.pack_into("<H", out, 26, size_field)
    return bytes(out)


def text_field(text, size):
    return peerlib.fixed(text, size)


def push_body(kind, a):
    t = struct.pack("<HHBBBBI", 2026, 12, 26, 21, 40, 7, 0)
    if kind == "dev":
        return (text_field("DEV1", 32) + text_field("Front door", 64) + struct.pack("<I", 3) + t
                + struct.pack("<I", 4) + text_field("motion", 128) + struct.pack("<II", 5, 6))
    if kind == "cam":
        return (text_field("rec1", 32) + text_field("DEV1", 32) + text_field("Front door", 64)
                + struct.pack("<I", 3) + t + struct.pack("<I", 4) + text_field("motion", 128)
                + struct.pack("<II", 5, 6))
    if kind == "cam2":
        return (text_field("rec1", 32) + text_field("x", 32) + struct.pack("<I", 9)
                + text_field("DEV1", 32) + text_field("Front door", 64) + struct.pack("<I", 3) + t
                + struct.pack("<I", 4) + text_field("motion", 128) + struct.pack("<II", 5, 6))
    if kind == "village":
        return (text_field("v1", 32) + text_field("v2", 32) + text_field("v3", 64)
                + struct.pack("<I", 3) + t + struct.pack("<I", 4) + text_field("v4", 128)
                + struct.pack("<II", 5, 6) + text_field("v5", 32) + text_field("v6", 32)
                + text_field("v7", 20) + b"tail text\0")
    if kind == "anno":
        return struct.pack("<I", 1) + ("A" * a.anno_len).encode() + b"\0"
    raise ValueError(kind)


class AlarmServer:
    def __init__(self, a):
        self.a = a
        self.queries = 0
        self.logins = 0
        self.lock = threading.Lock()
        hosts = [h for h in a.udp_hosts.split(",") if h]
        self.udp = []
        port = a.port
        for h in hosts:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((h, port))
            port = s.getsockname()[1]
            self.udp.append(s)
        self.udp_port = port
        self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.foreign.bind((hosts[0], 0))
        self.tcp = self.listen()
        self.redirect = self.listen()
        self.decoy = self.listen()

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.a.tcp_host, 0))
        s.listen(8)
        return s

    def start(self):
        for s in self.udp:
            threading.Thread(target=self.serve_udp, args=(s,), daemon=True).start()
        for s, name in ((self.tcp, "main"), (self.redirect, "redirect"), (self.decoy, "decoy")):
            threading.Thread(target=self.accept, args=(s, name), daemon=True).start()

    def serve_udp(self, s):
        local = s.getsockname()[0]
        while True:
            data, peer = s.recvfrom(2048)
            if data == b"MARK":
                say("MARK", local)
                continue
            if len(data) != 248:
                peerlib.bad("query", "%d bytes" % len(data), peer)
                continue
            magic, = struct.unpack_from("<I", data, 0)
            size, = struct.unpack_from("<H", data, 26)
            head = bytearray(data[:28])
            struct.pack_into("<H", head, 24, 0)
            if magic != MAGIC or size != 248 or checksum(bytes(head)) != \
                    struct.unpack_from("<H", data, 24)[0]:
                peerlib.bad("query", "datagram head magic 0x%x size %d" % (magic, size), peer)
                continue
            try:
                _, hd, body = peerlib.parse_front(data[28:28 + 220])
            except ValueError as e:
                peerlib.bad("query", str(e), peer)
                continue
            if hd[2] != QUERY_FUNC or hd[6] != 180:
                peerlib.bad("query", "func 0x%x body %d" % (hd[2], hd[6]), peer)
                continue
            with self.lock:
                self.queries += 1
                n = self.queries
            say("QUERY", "n=%d" % n, "to=%s" % local, "user=%s" % peerlib.ctext(data[68:100]))
            addr, port = self.tcp.getsockname()
            if self.a.bad_answers:
                s.sendto(answer(addr, port, size_field=200), peer)
                s.sendto(answer(addr, port, result=1), peer)
                daddr, dport = self.decoy.getsockname()
                self.foreign.sendto(answer(daddr, dport), peer)
            if n >= self.a.answer_from:
                s.sendto(answer(addr, port), peer)
                say("ANSWER", "n=%d" % n)

    def accept(self, ls, name):
        while True:
            c, peer = ls.accept()
            say("CONN", name, "%s:%d" % peer)
            threading.Thread(target=self.serve_tcp, args=(c, name), daemon=True).start()

    def serve_tcp(self, c, name):
        framer = framing.StreamFramer()
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                try:
                    packets = framer.feed(data)
                except framing.FramingError as e:
                    say("FRAMING_ERROR", e)
                    break
                for p in packets:
                    self.on_packet(c, name, p)
        except OSError:
            pass
        c.close()
        say("CLOSED", name)

    def on_packet(self, c, name, p):
        if p.func_id == HEARTBEAT:
            if p.ptype == REQUEST:
                say("HB_REQ", name)
                if not self.a.no_hb_answer:
                    c.sendall(p.answer().to_bytes())
            else:
                say("HB_ECHO", "type=%d" % p.ptype)
            return
        if p.func_id != LOGIN:
            say("BAD", "func", "0x%x" % p.func_id)
            return
        b = p.body
        if len(b) != 284 or struct.unpack_from("<H", b, 256)[0] != 2:
            peerlib.bad("login", "body of %d bytes" % len(b))
            return
        port = c.getsockname()[1]
        say("LOGIN", "listener=%s" % name, "port=%d" % port, "user=%s" % peerlib.ctext(b[0:32]),
            "value=%d" % struct.unpack_from("<i", b, 32)[0], "text3=%s" % peerlib.ctext(b[228:256]))
        with self.lock:
            results = [int(r, 0) for r in self.a.login_results.split(",")]
            r = results[min(self.logins, len(results) - 1)]
            self.logins += 1
        out = bytearray(284)
        out[0:32] = b[0:32]
        struct.pack_into("<I", out, 260, 0x5151)
        if r == 11:
            raddr, rport = self.redirect.getsockname()
            out[264:280] = peerlib.fixed(raddr, 16)
            struct.pack_into("<H", out, 280, rport)
        c.sendall(Packet(RESPONSE, LOGIN, p.trans_id, p.serial, r, bytes(out)).to_bytes())
        if r != 0:
            return
        if self.a.hb_request:
            c.sendall(framing.heartbeat_request().to_bytes())
        for kind in self.a.push:
            c.sendall(Packet(REQUEST, PUSHES[kind], 0, 0, 0, push_body(kind, self.a)).to_bytes())
            say("PUSH", kind)


def main():
    peerlib.fail_loudly()
    ap = peerlib.parser(description=__doc__)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--udp-hosts", default="127.0.0.1")
    ap.add_argument("--tcp-host", default="127.0.0.1")
    ap.add_argument("--answer-from", type=int, default=1)
    ap.add_argument("--bad-answers", action="store_true")
    ap.add_argument("--login-results", default="0")
    ap.add_argument("--hb-request", action="store_true")
    ap.add_argument("--no-hb-answer", action="store_true")
    ap.add_argument("--push", action="append", default=[], choices=sorted(PUSHES))
    ap.add_argument("--anno-len", type=int, default=2000)
    a = ap.parse_args()
    try:
        [int(r, 0) for r in a.login_results.split(",")]
    except ValueError:
        ap.error("--login-results must be numbers separated by commas")
    if a.answer_from < 1 or not 0 <= a.port <= 65535 or a.anno_len < 0:
        ap.error("--answer-from must be at least 1, --port 0..65535, --anno-len not negative")
    srv = AlarmServer(a)
    srv.start()
    print("PORT %d %d %d %d" % (srv.udp_port, srv.tcp.getsockname()[1],
                                srv.redirect.getsockname()[1], srv.decoy.getsockname()[1]),
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
