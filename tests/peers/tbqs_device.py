#!/usr/bin/env python3
"""Simulator of a TBQS device (vendor 1007), written from the byte tables of
the protocol, standard library only (the 40-byte packet front is built here,
not by the library's code).

Every message is one packet: u32 0xFFFFFFFF, u32 total length, u32 0, u16
coding flags, u16 0, u16 version 0x0100, u16 type, u32 function id, u32
transaction id, u32 serial, s32 result, u32 body length, then the body.
Login 0x60001 (72 bytes: user, password, 8 zero bytes) is answered with the
login id at body offset 64; open live play 0x60003 (login id, channel,
stream, 12 zero bytes) starts the clip as media packets 0x60102 (a word, the
64-byte frame head filled in by the device, the payload); close 0x60004 stops
it. The video is an H.264 Annex B file with an access unit delimiter before
every frame.

It prints "PORT <n>" once it listens, then one event line per request:
"login ok user=..", "login refused user=..", "open ch=.. stream=..",
"close", "logout", "stream end frames=..". Malformed input is logged as a
BAD line.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
from peerlib import bad, say  # noqa: E402

FRONT = 40
LOGIN, LOGOUT, OPEN, CLOSE, MEDIA = 0x60001, 0x60002, 0x60003, 0x60004, 0x60102
LOGIN_ID = 0x1D2C3B4A


def packet(func, body=b"", result=0, ptype=1):
    return struct.pack("<IIIHHHHIIIiI", 0xFFFFFFFF, FRONT + len(body), 0, 0, 0, 0x0100, ptype, func, 0, 0,
                       result, len(body)) + body


def access_units(data):
    """(access unit bytes, key) of each frame of the clip."""
    return [(data[o:o + n], k) for o, n, k in peerlib.access_units(data, "tbqs_device")]


class Connection(threading.Thread):
    def __init__(self, a, sock, units):
        super().__init__(daemon=True)
        self.a, self.s, self.units = a, sock, units
        self.peer = sock.getpeername()
        self.buf = b""
        self.wlock = threading.Lock()
        self.closed = False
        self.logged_in = False
        self.streaming = False

    def send(self, data):
        with self.wlock:
            if self.closed:
                return
            try:
                step = self.a.split or len(data)
                for i in range(0, len(data), step):
                    self.s.sendall(data[i:i + step])
            except OSError:
                self.closed = True

    def run(self):
        try:
            while True:
                data = self.s.recv(65536)
                if not data:
                    break
                self.buf += data
                while len(self.buf) >= FRONT:
                    flag, total, z, coding, z2, ver, ptype, func, trans, serial, result, blen = \
                        struct.unpack_from("<IIIHHHHIIIiI", self.buf, 0)
                    if flag != 0xFFFFFFFF or total != FRONT + blen or ver != 0x0100:
                        bad("packet", "front flag 0x%x total %d body %d version 0x%x" % (flag, total, blen, ver),
                            self.peer)
                        self.buf = b""
                        break
                    if ptype != 0 or coding != 0 or result != 0 or trans != 0:
                        bad("packet", "request 0x%x with type %d coding %d result %d" % (func, ptype, coding, result),
                            self.peer)
                    if len(self.buf) < total:
                        break
                    body = self.buf[FRONT:total]
                    self.buf = self.buf[total:]
                    self.handle(func, body)
        except OSError:
            pass
        finally:
            self.closed = True
            self.streaming = False
            try:
                self.s.close()
            except OSError:
                pass

    def handle(self, func, body):
        a = self.a
        if func == LOGIN:
            if len(body) != 72 or any(body[64:]):
                bad("login", "body %d" % len(body), self.peer)
                return
            user = body[0:32].split(b"\0")[0].decode("utf-8", "replace")
            pwd = body[32:64].split(b"\0")[0].decode("utf-8", "replace")
            if a.silent_login:
                say("login ignored user=%s" % user)
                return
            if user != a.user or pwd != a.password:
                say("login refused user=%s" % user)
                self.send(packet(LOGIN, bytes(72), result=1))
                return
            say("login ok user=%s" % user)
            self.logged_in = True
            self.send(packet(LOGIN, bytes(64) + struct.pack("<II", LOGIN_ID, 7)))
        elif func == OPEN:
            if len(body) != 24:
                bad("open", "body %d" % len(body), self.peer)
                return
            lid, ch, stream = struct.unpack_from("<III", body, 0)
            if not self.logged_in or lid != LOGIN_ID:
                bad("open", "login id 0x%x" % lid, self.peer)
                self.send(packet(OPEN, result=1))
                return
            say("open ch=%d stream=%d" % (ch, stream))
            self.send(packet(OPEN, result=a.open_result))
            if a.open_result == 0 and not self.streaming:
                self.streaming = True
                threading.Thread(target=self.stream, daemon=True).start()
        elif func == CLOSE:
            say("close")
            self.streaming = False
            self.send(packet(CLOSE))
        elif func == LOGOUT:
            say("logout")
        else:
            bad("packet", "unknown function 0x%x" % func, self.peer)

    def stream(self):
        a = self.a
        frames = 0
        for au, key in self.units:
            if not self.streaming or self.closed:
                break
            head = struct.pack("<16I", 0, frames * 40, 10, a.width, a.height, 0, a.fps, 1 if key else 2,
                               0, 0, 0, 0, 0, 0, 0, len(au))
            pkt = packet(MEDIA, struct.pack("<I", frames) + head + au, ptype=0)
            if a.junk_at and frames == a.junk_at:
                pkt = b"\x00\x11\x22" + pkt
            self.send(pkt)
            frames += 1
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        say("stream end frames=%d" % frames)
        if a.close_at_end:
            with self.wlock:
                self.closed = True
                try:
                    self.s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def main():
    p = peerlib.parser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--silent-login", action="store_true")
    p.add_argument("--open-result", type=int, default=0)
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--width", type=int, default=352)
    p.add_argument("--height", type=int, default=288)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fps-send", type=int, default=0)
    p.add_argument("--junk-at", type=int, default=0, help="3 junk bytes before this frame")
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--close-at-end", action="store_true")
    a = p.parse_args()
    if a.video and not os.path.isfile(a.video):
        p.error("--video %s: no such file" % a.video)
    if len(a.user.encode()) > 31 or len(a.password.encode()) > 31 or a.split < 0:
        p.error("--user and --password hold at most 31 bytes, --split >= 0")
    peerlib.fail_loudly()
    units = access_units(open(a.video, "rb").read()) if a.video else []
    peerlib.serve_tcp(a.bind, a.port, lambda s: Connection(a, s, units).start())


if __name__ == "__main__":
    main()
