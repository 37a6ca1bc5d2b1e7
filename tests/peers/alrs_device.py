#!/usr/bin/env python3
"""Simulator of an ALRS device (vendor 2150), written from the byte tables of
the protocol, standard library only.

Commands carry a 16-byte head: u16 0, u16 result, u16 message type, u16
parameter, u32 body length, u32 0. On the command link: login 31 (user name
and password texts of 36 bytes; the reply holds the login id at offset 176),
heartbeat 32, PTZ 101 (parameter = code; channel, stop flag, kind). A media
link to the same port asks for live play with 71 (channel, stream, login id)
and then gets the clip as numbered packets: a 12-byte packet head (u16 count
at 2, u16 number at 8, u16 payload length at 10); packet 0 of a frame starts
with the 40-byte "RSFm" frame head ('I', 'P' or 'A' at 16; width and height
or the sample rate at 44; frame rate or channels at 48; bits at 49). The
video is an H.264 Annex B file with an access unit delimiter before every
frame.

It prints "PORT <n>" once it listens, then one event line per request:
"login ok user=..", "login refused user=..", "heartbeat", "ptz ch=.. code=..
stop=.. kind=..", "realplay ch=.. stream=..", "stream end frames=..".
Malformed input is logged as a BAD line.

--loop sends the clip again and again on a media link. --hostile
(tests/peers/hostile.py) misbehaves on command: flood:kind=video (the frames'
packets at full rate on a media link once its live play is answered),
flood:kind=answer or unasked:kind=answer (heartbeat answers on the command
link once logged in); huge-length:kind=answer (the login and heartbeat
answers announce a body of 0x7FFFFFF0 bytes), huge-length:kind=video (every packet announces
a payload of 65535 bytes), huge-count:kind=video (every frame announces
65535 packets); noread (the command link stops reading after the login);
split; reconnect.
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

HEAD = 16
LOGIN_ID = 0x51A2B3C4


def command(mtype, body=b"", result=0, param=0, length=None):
    return struct.pack("<HHHHII", 0, result, mtype, param, len(body) if length is None else length, 0) + body

def frame_packets(kind, data, a, misbehave=None):
    """The packets of one frame: packet 0 with the frame head, then the rest
    (their count and lengths as the hostile kit announces them)."""
    head = bytearray(40)
    head[0:4] = b"RSFm"
    head[4] = ord(kind)
    if kind == "A":
        struct.pack_into("<I", head, 32, 8000)
        head[36], head[37] = 1, 8
    else:
        struct.pack_into("<I", head, 32, a.width | (a.height << 16))
        head[36] = a.fps
    first = a.packet_size - 40
    chunks = [data[:first]] + [data[i:i + a.packet_size] for i in range(first, len(data), a.packet_size)]
    out = []
    count = len(chunks) if misbehave is None else min(misbehave.count("video", len(chunks)), 0xFFFF)
    for n, chunk in enumerate(chunks):
        payload = (bytes(head) if n == 0 else b"") + chunk
        length = len(payload) if misbehave is None else min(misbehave.length("video", len(payload)), 0xFFFF)
        out.append(struct.pack("<HHIHH", 0, count, 0, n, length) + payload)
    return out


def access_units(data):
    """(access unit bytes, key) of each frame of the clip."""
    return [(data[o:o + n], k) for o, n, k in peerlib.access_units(data, "alrs_device")]


class Connection(hostile.Link):
    def __init__(self, a, sock, units, audio, misbehave):
        super().__init__(sock, misbehave, a.split)
        self.a, self.units, self.audio = a, units, audio
        self.heartbeats = 0

    def feed(self):
        while len(self.buf) >= HEAD:
            z, result, mtype, param, blen, z2 = struct.unpack_from("<HHHHII", self.buf, 0)
            if z or result or z2 or blen > 4096:
                bad("command", "head %s" % self.buf[:HEAD].hex(), self.peer)
                self.buf = b""
                break
            if len(self.buf) < HEAD + blen:
                break
            body, self.buf = self.buf[HEAD:HEAD + blen], self.buf[HEAD + blen:]
            self.handle(mtype, param, body)

    def frame(self, n):
        """The packets of the clip's n-th frame (counting on over loops)."""
        au, key = self.units[n % len(self.units)]
        return frame_packets("I" if key else "P", au, self.a, self.hostile)

    def message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            return b"".join(self.frame(n))
        return command(32, length=self.hostile.length("answer", 0))

    def handle(self, mtype, param, body):
        a = self.a
        if mtype == 31:
            if len(body) != 80:
                bad("login", "body %d" % len(body), self.peer)
                return
            user = body[0:36].split(b"\0")[0].decode("utf-8", "replace")
            pwd = body[36:72].split(b"\0")[0].decode("utf-8", "replace")
            if a.silent_login:
                say("login ignored user=%s" % user)
                return
            ok = user == a.user and pwd == a.password
            say("login %s user=%s" % ("ok" if ok else "refused", user))
            reply = bytearray(164)
            struct.pack_into("<I", reply, 160, LOGIN_ID)
            self.send(command(31, bytes(reply), result=0 if ok else a.refuse_result,
                              length=self.hostile.length("answer", len(reply))))
            if ok:
                self.login_done(("answer",))
        elif mtype == 32:
            say("heartbeat")
            self.heartbeats += 1
            if a.heartbeat_answers and self.heartbeats > a.heartbeat_answers:
                return
            self.send(command(32, length=self.hostile.length("answer", 0)))
        elif mtype == 101:
            if len(body) != 12:
                bad("ptz", "body %d" % len(body), self.peer)
                return
            ch, stop, kind = struct.unpack_from("<III", body, 0)
            say("ptz ch=%d code=%d stop=%d kind=%d" % (ch, param, stop, kind))
        elif mtype == 71:
            if len(body) != 12:
                bad("realplay", "body %d" % len(body), self.peer)
                return
            ch, stream = struct.unpack_from("<I", body, 0)[0], body[4]
            lid = struct.unpack_from("<I", body, 8)[0]
            if lid != LOGIN_ID:
                bad("realplay", "login id 0x%x" % lid, self.peer)
            say("realplay ch=%d stream=%d" % (ch, stream))
            self.send(command(71, result=a.realplay_result))
            if self.hostile.on("flood", "video"):
                self.login_done(("video",))
            else:
                threading.Thread(target=self.stream, daemon=True).start()
        else:
            bad("command", "unknown type %d" % mtype, self.peer)

    def stream(self):
        a = self.a
        frames = 0
        apos = 0
        while self.units and (frames < len(self.units) or a.loop):
            if self.closed:
                break
            packets = self.frame(frames)
            if a.skip_packet_at and frames == a.skip_packet_at and len(packets) > 3:
                del packets[2]  # numbers 0, 1, 3, ...
            for pkt in packets:
                self.send(pkt)
            frames += 1
            if self.audio and frames % 2 == 0:
                chunk = self.audio[apos:apos + 320]
                apos = (apos + 320) % len(self.audio)
                for pkt in frame_packets("A", chunk, a):
                    self.send(pkt)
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
    p.add_argument("--refuse-result", type=int, default=3, help="result of a refused login")
    p.add_argument("--silent-login", action="store_true")
    p.add_argument("--heartbeat-answers", type=int, default=0, help="answer only this many heartbeats (0: all)")
    p.add_argument("--realplay-result", type=int, default=0)
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--audio", help="A-law bytes, 320 after every second frame")
    p.add_argument("--width", type=int, default=352)
    p.add_argument("--height", type=int, default=288)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fps-send", type=int, default=0)
    p.add_argument("--packet-size", type=int, default=1400)
    p.add_argument("--skip-packet-at", type=int, default=0, help="drop packet 2 of this frame")
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--close-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again on a media link")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    if not 100 <= a.packet_size <= 65535 or not 0 <= a.refuse_result < 65536 or a.refuse_result == 0:
        p.error("--packet-size 100..65535, --refuse-result a nonzero u16")
    if len(a.user.encode()) > 35 or len(a.password.encode()) > 35 or a.split < 0:
        p.error("--user and --password hold at most 35 bytes, --split >= 0")
    if a.loop and (not a.video or a.close_at_end):
        p.error("--loop needs --video and no --close-at-end")
    misbehave = hostile.from_options(a, p.error, kinds={"flood": ("video", "answer"), "unasked": ("answer",),
                                                       "huge-length": ("video", "answer"),
                                                       "huge-count": ("video",)})
    peerlib.fail_loudly()
    units = access_units(open(a.video, "rb").read()) if a.video else []
    audio = open(a.audio, "rb").read() if a.audio else b""
    hostile.serve(a.bind, a.port, misbehave, lambda s: Connection(a, s, units, audio, misbehave))


if __name__ == "__main__":
    main()
