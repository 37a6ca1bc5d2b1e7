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

--loop sends the clip again and again. --hostile (tests/peers/hostile.py)
misbehaves on command once logged in: flood:kind=video (media packets at
full rate in place of the paced stream, once live play is opened),
flood:kind=answer or unasked:kind=answer (close answers nobody asked for);
huge-length:kind=video or kind=answer (media packets, or the login and open
answers, announce a total of 0x7FFFFFF0 bytes); noread (the link stops
reading after the login); split; reconnect.
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import peerlib  # noqa: E402
from peerlib import bad, say  # noqa: E402

FRONT = 40
LOGIN, LOGOUT, OPEN, CLOSE, MEDIA = 0x60001, 0x60002, 0x60003, 0x60004, 0x60102
LOGIN_ID = 0x1D2C3B4A


def packet(func, body=b"", result=0, ptype=1, total=None):
    """The packet; total: a length to announce in place of the true one."""
    total = FRONT + len(body) if total is None else total
    return struct.pack("<IIIHHHHIIIiI", 0xFFFFFFFF, total, 0, 0, 0, 0x0100, ptype, func, 0, 0,
                       result, total - FRONT) + body


def access_units(data):
    """(access unit bytes, key) of each frame of the clip."""
    return [(data[o:o + n], k) for o, n, k in peerlib.access_units(data, "tbqs_device")]


class Connection(hostile.Link):
    def __init__(self, a, sock, units, misbehave):
        super().__init__(sock, misbehave, a.split)
        self.a, self.units = a, units
        self.logged_in = False
        self.streaming = False

    def feed(self):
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

    def ended(self):
        self.streaming = False

    def answer(self, func, body=b"", result=0):
        return packet(func, body, result, total=self.hostile.length("answer", FRONT + len(body)))

    def frame(self, n):
        """The media packet of the clip's n-th frame (counting on over loops)."""
        a = self.a
        au, key = self.units[n % len(self.units)]
        head = struct.pack("<16I", 0, (n * 40) & 0xFFFFFFFF, 10, a.width, a.height, 0, a.fps, 1 if key else 2,
                           0, 0, 0, 0, 0, 0, 0, len(au))
        body = struct.pack("<I", n & 0xFFFFFFFF) + head + au
        return packet(MEDIA, body, ptype=0, total=self.hostile.length("video", FRONT + len(body)))

    def message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        return self.frame(n) if kind == "video" else packet(CLOSE)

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
            self.send(self.answer(LOGIN, bytes(64) + struct.pack("<II", LOGIN_ID, 7)))
            self.login_done(("answer",))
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
            self.send(self.answer(OPEN, result=a.open_result))
            if a.open_result == 0 and not self.streaming:
                self.streaming = True
                if self.hostile.on("flood", "video"):
                    self.login_done(("video",))
                else:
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
        while self.units and (frames < len(self.units) or a.loop):
            if not self.streaming or self.closed:
                break
            pkt = self.frame(frames)
            if a.junk_at and frames == a.junk_at:
                pkt = b"\x00\x11\x22" + pkt
            self.send(pkt)
            frames += 1
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        say("stream end frames=%d" % frames)
        if a.close_at_end:
            self.shut()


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
    p.add_argument("--loop", action="store_true", help="send the clip again and again")
    hostile.add_option(p)
    a = p.parse_args()
    if a.video and not os.path.isfile(a.video):
        p.error("--video %s: no such file" % a.video)
    if len(a.user.encode()) > 31 or len(a.password.encode()) > 31 or a.split < 0:
        p.error("--user and --password hold at most 31 bytes, --split >= 0")
    if a.loop and (not a.video or a.close_at_end):
        p.error("--loop needs --video and no --close-at-end")
    misbehave = hostile.from_options(a, p.error, kinds={"flood": ("video", "answer"), "unasked": ("answer",),
                                                       "huge-length": ("video", "answer")})
    peerlib.fail_loudly()
    units = access_units(open(a.video, "rb").read()) if a.video else []
    hostile.serve(a.bind, a.port, misbehave, lambda s: Connection(a, s, units, misbehave))


if __name__ == "__main__":
    main()
