#!/usr/bin/env python3
"""Simulator of an OWSP device (vendor 1004), written from the byte tables of
the protocol, standard library only.

Every packet: u32 big-endian count of the bytes that follow, u32
little-endian 1, then TLV records (u16 type, u16 value length, the value;
little-endian). The client's login (TLV 40 with 4,4 and TLV 41 with the user
name in 32 bytes and the password in 16) is answered with TLV 42 (u16 1 =
accepted), then the clip streams as TLV 100 (I-frame) and 102 (P-frame)
records after a stream-format record (TLV 199, frame rate at value offset
16), with audio records (TLV 97) beside them. PTZ is TLV 51 (channel and
code at value offsets 4 and 5). The video is an H.264 Annex B file with an
access unit delimiter before every frame.

It prints "PORT <n>" once it listens, then one event line per request:
"conn", "login ok user=..", "login refused user=..", "ptz ch=.. code=..",
"stream end frames=..". Malformed input is logged as a BAD line.

--loop sends the clip again and again. --hostile (tests/peers/hostile.py)
misbehaves on command once the login is accepted: flood:kind=video (frame
packets at full rate in place of the paced stream), flood:kind=answer or
unasked:kind=answer (login answers, TLV 42); huge-length:kind=video (every
frame packet announces the largest count its u32 carries before its
records); noread (the link stops reading); split; reconnect.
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


def tlv(t, value):
    return struct.pack("<HH", t, len(value)) + value


def packet(*records, announce=None):
    """The packet of records; announce: a count to put in its front in place
    of the true one."""
    body = struct.pack("<I", 1) + b"".join(records)
    return struct.pack(">I", len(body) if announce is None else announce) + body


def access_units(data):
    """(access unit bytes, key) of each frame of the clip."""
    return [(data[o:o + n], k) for o, n, k in peerlib.access_units(data, "owsp_device")]


class Connection(hostile.Link):
    def __init__(self, a, sock, units, misbehave):
        super().__init__(sock, misbehave, a.split)
        self.a, self.units = a, units
        self.streaming = False
        say("conn")

    def feed(self):
        while len(self.buf) >= 8:
            n = struct.unpack_from(">I", self.buf, 0)[0] + 4
            word = struct.unpack_from("<I", self.buf, 4)[0]
            if n < 8 or n > 4096 or word != 1:
                bad("packet", "length %d word %d" % (n, word), self.peer)
                self.buf = b""
                break
            if len(self.buf) < n:
                break
            pkt, self.buf = self.buf[:n], self.buf[n:]
            self.handle(pkt[8:])

    def ended(self):
        self.streaming = False

    def frame(self, n):
        """The packet of the clip's n-th frame (counting on over loops)."""
        au, key = self.units[n % len(self.units)]
        records = [tlv(100 if key else 102, au)]
        if self.a.bad_tlv and n == 1:
            records.insert(0, tlv(101, b"odd"))
        if n % 2 == 1:
            records.append(tlv(97, bytes(160)))
        huge = self.hostile.on("huge-length", "video")
        return packet(*records, announce=self.hostile.length("video", 0) if huge else None)

    def message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            return self.frame(n)
        return packet(tlv(42, struct.pack("<H", 1)))

    def handle(self, body):
        records = []
        at = 0
        while at + 4 <= len(body):
            t, n = struct.unpack_from("<HH", body, at)
            if at + 4 + n > len(body):
                bad("tlv", "type %d length %d beyond the packet" % (t, n), self.peer)
                return
            records.append((t, body[at + 4:at + 4 + n]))
            at += 4 + n
        if at != len(body):
            bad("tlv", "%d bytes left over" % (len(body) - at), self.peer)
        types = [t for t, _ in records]
        if types == [40, 41]:
            if records[0][1] != struct.pack("<HH", 4, 4) or len(records[1][1]) != 56:
                bad("login", "records %s" % [(t, v.hex()) for t, v in records], self.peer)
                return
            user = records[1][1][0:32].split(b"\0")[0].decode("utf-8", "replace")
            pwd = records[1][1][32:48].split(b"\0")[0].decode("utf-8", "replace")
            if any(records[1][1][48:]):
                bad("login", "nonzero tail", self.peer)
            self.login(user, pwd)
        elif types == [51]:
            v = records[0][1]
            if len(v) != 8:
                bad("ptz", "value %d" % len(v), self.peer)
                return
            say("ptz ch=%d code=%d" % (v[4], v[5]))
        else:
            bad("packet", "records %s" % types, self.peer)

    def login(self, user, pwd):
        a = self.a
        ok = user == a.user and pwd == a.password
        say("login %s user=%s" % ("ok" if ok else "refused", user))
        if not a.no_login_answer:
            self.send(packet(tlv(42, struct.pack("<H", (a.login_result if ok else 2)))))
        if (ok and a.login_result == 1) and not self.streaming:
            self.streaming = True
            self.login_done()
            if not self.hostile.on("flood", "video"):
                threading.Thread(target=self.stream, daemon=True).start()

    def stream(self):
        a = self.a
        fmt = bytearray(20)
        fmt[16] = a.fps
        self.send(packet(tlv(199, bytes(fmt))))
        frames = 0
        while self.units and (frames < len(self.units) or a.loop):
            if not self.streaming or self.closed:
                break
            self.send(self.frame(frames))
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
    p.add_argument("--login-result", type=int, default=1, help="TLV 42 value for a right login (1 accepts)")
    p.add_argument("--no-login-answer", action="store_true", help="stream without answering the login")
    p.add_argument("--bad-tlv", action="store_true", help="a TLV 101 before the second frame")
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fps-send", type=int, default=0)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--close-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again")
    hostile.add_option(p)
    a = p.parse_args()
    if a.video and not os.path.isfile(a.video):
        p.error("--video %s: no such file" % a.video)
    if len(a.user.encode()) > 32 or len(a.password.encode()) > 16:
        p.error("--user holds at most 32 bytes and --password 16")
    if not 0 < a.fps < 256 or not 0 <= a.login_result < 65536 or a.split < 0:
        p.error("--fps 1..255, --login-result a u16, --split >= 0")
    if a.loop and (not a.video or a.close_at_end):
        p.error("--loop needs --video and no --close-at-end")
    misbehave = hostile.from_options(a, p.error, kinds={"flood": ("video", "answer"), "unasked": ("answer",),
                                                       "huge-length": ("video",)})
    peerlib.fail_loudly()
    units = access_units(open(a.video, "rb").read()) if a.video else []
    for au, _ in units:
        if len(au) > 65535:
            p.error("a frame of %d bytes does not fit a TLV record" % len(au))
    hostile.serve(a.bind, a.port, misbehave, lambda s: Connection(a, s, units, misbehave))


if __name__ == "__main__":
    main()
