#!/usr/bin/env python3
"""Simulator of a GZQH device (vendor 2140), written from the byte tables of
the protocol, standard library only.

Every packet has a 23-byte head: the magic "MO_O" (commands and answers) or
"MO_V" (media), u16 opcode at +4, zeros, u32 body length at +15, zeros; the
body follows. There is no login: a client is served once its link is up.
Requests: keep-alive 255, video start 4 (body 1), audio start 8 (body 1),
video end 6, audio end 10, device control 250 (body: value, 4). Video goes
as MO_V 1 (13 bytes, then one H.264 access unit from +36), audio as MO_V 2
(160 bytes at +40, u16 sample rate at +200). The video is an H.264 Annex B
file with an access unit delimiter before every frame.

It prints "PORT <n>" once it listens, then one event line per request:
"conn", "keepalive", "video start", "audio start", "video end", "audio end",
"control value=.. param=..", "stream end frames=..". Malformed input is
logged as a BAD line.

--loop sends the clip again and again. --hostile (tests/peers/hostile.py)
misbehaves on command once the video start is answered (the protocol has no
login): flood:kind=video (MO_V video packets at full rate in place of the
paced stream), flood:kind=answer or unasked:kind=answer (keep-alive
answers); huge-length:kind=video or kind=answer (the packets of that kind
announce a body of 0x7FFFFFF0 bytes); noread (the link stops reading);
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

HEAD = 23
MO_O = b"MO_O"
MO_V = b"MO_V"


def packet(magic, opcode, body=b"", length=None):
    return (magic + struct.pack("<H", opcode) + bytes(9) + struct.pack("<I", len(body) if length is None else length) +
            bytes(4) + body)


def access_units(data):
    """The access units of the clip, one per frame."""
    return [data[o:o + n] for o, n, _ in peerlib.access_units(data, "gzqh_device")]


class Connection(hostile.Link):
    def __init__(self, a, sock, video, audio, misbehave):
        super().__init__(sock, misbehave, a.split)
        self.a = a
        self.video, self.audio = video, audio
        self.streaming = False
        self.audio_on = False
        self.keepalives = 0
        say("conn")

    def feed(self):
        while len(self.buf) >= HEAD:
            if self.buf[:4] != MO_O:
                bad("packet", "unknown start %s" % self.buf[:4].hex(), self.peer)
                self.buf = b""
                break
            op = struct.unpack_from("<H", self.buf, 4)[0]
            blen = struct.unpack_from("<I", self.buf, 15)[0]
            if any(self.buf[6:15]) or any(self.buf[19:23]):
                bad("packet", "opcode %d with nonzero reserved bytes" % op, self.peer)
            if len(self.buf) < HEAD + blen:
                break
            body = self.buf[HEAD:HEAD + blen]
            self.buf = self.buf[HEAD + blen:]
            self.handle(op, body)

    def ended(self):
        self.streaming = False

    def answer(self, op, body=b""):
        return packet(MO_O, op, body, self.hostile.length("answer", len(body)))

    def frame(self, n):
        """The video packet of the clip's n-th frame (counting on over loops)."""
        body = bytes(13) + self.video[n % len(self.video)]
        return packet(MO_V, 1, body, self.hostile.length("video", len(body)))

    def message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        return self.frame(n) if kind == "video" else self.answer(255)

    def handle(self, op, body):
        a = self.a
        if op == 255:
            say("keepalive")
            self.keepalives += 1
            if a.silent_keepalive or (a.keepalive_answers and self.keepalives > a.keepalive_answers):
                return
            self.send(self.answer(255))
        elif op == 4:
            if body != b"\x01":
                bad("video start", "body %s" % body.hex(), self.peer)
                return
            say("video start")
            self.send(self.answer(5, struct.pack("<H", a.start_result)))
            if a.start_result == 0 and not self.streaming:
                self.streaming = True
                self.login_done()
                if not self.hostile.on("flood", "video"):
                    threading.Thread(target=self.stream, daemon=True).start()
        elif op == 8:
            if body != b"\x01":
                bad("audio start", "body %s" % body.hex(), self.peer)
                return
            say("audio start")
            self.audio_on = True
        elif op == 6:
            say("video end")
            self.streaming = False
        elif op == 10:
            say("audio end")
            self.audio_on = False
        elif op == 250:
            if len(body) != 2:
                bad("control", "body %d" % len(body), self.peer)
                return
            say("control value=%d param=%d" % (body[0], body[1]))
        else:
            bad("packet", "unknown opcode %d" % op, self.peer)

    def stream(self):
        a = self.a
        frames = 0
        apos = 0
        # The client asks for audio right after video: give that request a
        # moment, so the audio beside the first frames is not lost to a race.
        deadline = time.monotonic() + 2.0
        while not self.audio_on and not self.closed and time.monotonic() < deadline:
            time.sleep(0.005)
        if a.sps_only_first and self.video:
            # A packet that holds parameter sets only, then the stream.
            first = self.video[0]
            cut = first.find(b"\x00\x00\x00\x01\x65")
            if cut < 0:
                cut = first.find(b"\x00\x00\x00\x01\x25")
            if cut > 0:
                self.send(packet(MO_V, 1, bytes(13) + first[:cut]))
        while self.video and (frames < len(self.video) or a.loop):
            if not self.streaming or self.closed:
                break
            pkt = self.frame(frames)
            if a.junk_every and frames and frames % a.junk_every == 0:
                pkt = b"\x01junk\xff" + pkt
            self.send(pkt)
            frames += 1
            if self.audio_on and self.audio and frames % 2 == 0:
                chunk = self.audio[apos:apos + 160]
                apos = (apos + 160) % len(self.audio)
                if len(chunk) == 160:
                    self.send(packet(MO_V, 2, bytes(17) + chunk + bytes(200 - 40 - 160 - 0) +
                                     struct.pack("<H", a.sample_rate)))
            if a.frames and frames >= a.frames:
                break
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        say("stream end frames=%d" % frames)
        if a.close_at_end:
            self.shut()


def main():
    p = peerlib.parser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--audio", help="audio bytes, 160 after every second frame")
    p.add_argument("--sample-rate", type=int, default=8000)
    p.add_argument("--start-result", type=int, default=0, help="result of the video start answer")
    p.add_argument("--silent-keepalive", action="store_true", help="never answer a keep-alive")
    p.add_argument("--keepalive-answers", type=int, default=0, help="answer only this many keep-alives")
    p.add_argument("--sps-only-first", action="store_true", help="a packet of parameter sets first")
    p.add_argument("--fps-send", type=int, default=0)
    p.add_argument("--frames", type=int, default=0)
    p.add_argument("--junk-every", type=int, default=0)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--close-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    if not 0 <= a.start_result < 65536 or not 0 < a.sample_rate < 65536 or a.split < 0:
        p.error("--start-result and --sample-rate are u16 values, --split >= 0")
    if a.loop and (not a.video or a.frames or a.close_at_end):
        p.error("--loop needs --video, and no --frames or --close-at-end")
    misbehave = hostile.from_options(a, p.error, kinds={"flood": ("video", "answer"), "unasked": ("answer",),
                                                       "huge-length": ("video", "answer")})
    peerlib.fail_loudly()
    video = access_units(open(a.video, "rb").read()) if a.video else []
    audio = open(a.audio, "rb").read() if a.audio else b""
    hostile.serve(a.bind, a.port, misbehave, lambda s: Connection(a, s, video, audio, misbehave))


if __name__ == "__main__":
    main()
