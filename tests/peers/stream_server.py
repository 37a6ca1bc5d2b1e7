#!/usr/bin/env python3
"""Stream-server simulator: the cloud server that stands between the
stream-server camera and a device.

  python3 tests/peers/stream_server.py [--port 0] [--video clip.h264]
      [--fps 25] [--frames N] [--audio-frames N] [--connect-result R]
      [--result FUNC=R ...] [--cam-id N] [--no-media] [--stream-on-ctrl] [--close-after-frames N]
      [--alarm TYPE:TEXT] [--marker-alarm] [--download FILE] [--seed N]
      [--max-chunk N] [--bad-record-len N] [--records N]

Speaks the 40-byte packet front (tests/peers/cloud_tcp/framing.py) and the
stream server's calls, each body checked against its byte table:
0x40001 connect (1064 bytes, the camera id answered at +1060), 0x40005 live
play (172; then the clip goes out as 0x40102 media pushes, one access unit
each, and --audio-frames audio frames of 160 bytes), 0x40006 talk (168;
talk id at +164), 0x40007 stop (20), 0x40008 PTZ (52), 0x40009 / 0x4000A
recording (8 / 4), 0x4000B search (36; --records entries of 172 bytes),
0x4000C file play (300; id at +136), 0x4000D stop file (8), 0x4000E play
control (16), 0x4000F alarm subscription (8), 0x40010 media control (12),
0x40011 start download (140; id at +132), 0x40012 stop download (8), 0x40013
data pull (20; answer: 20 bytes with a status word at +16, then a slice of
the download's record stream cut at a random length, 1..--max-chunk), 0x40014
password change (100; the passwords are never printed).

Download records: +4 u32 record length with its 72-byte head, +9 the
percent, +12 words 0-14 of the frame head (60 bytes), +72 a chunk of --download's bytes (random
sizes from --seed). --bad-record-len N gives the second record that length
field.

Events on standard output: CONN, CLOSED, REQ func=..., CONNECT dev=...,
PLAY stream=.. sel=.., MEDIA_DONE sent=N, STOP, TALK len=N, DOWN_START
name=..., PULL n=.. len=.., DOWN_DONE, MODIFY_PWD user=..., BAD ..., CLOSE.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cloud_tcp"))
import framing  # noqa: E402
import peerlib  # noqa: E402
from framing import HEARTBEAT, REQUEST, Packet  # noqa: E402
from zvsp_device import split_access_units  # noqa: E402

MEDIA_DATA = 0x40102
ALARM_DATA = 0x40101

# function id -> (name, request body length)
CALLS = {
    0x40001: ("connect", 1064),
    0x40005: ("live play", 172),
    0x40006: ("start talk", 168),
    0x40007: ("stop", 20),
    0x40008: ("ptz", 52),
    0x40009: ("start record", 8),
    0x4000A: ("stop record", 4),
    0x4000B: ("record search", 36),
    0x4000C: ("file play", 300),
    0x4000D: ("stop file play", 8),
    0x4000E: ("play control", 16),
    0x4000F: ("alarm subscription", 8),
    0x40010: ("media control", 12),
    0x40011: ("start download", 140),
    0x40012: ("stop download", 8),
    0x40013: ("data pull", 20),
    0x40014: ("modify password", 100),
}


def say(*parts):
    peerlib.say(*parts)


def frame_head(kind, stamp, length, width=0, height=0, fps=0, ftype=0, codec=0):
    """The 64-byte frame head: sixteen u32 words."""
    words = [0] * 16
    words[0] = kind
    words[1] = stamp
    if kind == 0:
        words[2] = codec
        words[3] = width
        words[4] = height
        words[6] = fps
        words[7] = ftype
    else:
        words[8] = 21  # G.711 A-law
        words[9] = 16
        words[10] = 8000
        words[11] = 1
    words[15] = length
    return struct.pack("<16I", *words)


def date_time(y, mo, d, h, mi, s):
    return struct.pack("<HHBBBBI", y, mo, d, h, mi, s, 0)


class Session:
    def __init__(self, srv, sock, peer):
        self.srv = srv
        self.sock = sock
        self.peer = peer
        self.lock = threading.Lock()
        self.alive = True
        self.streaming = threading.Event()
        self.down = None  # remaining record bytes of the running download
        self.pulls = 0
        self.selector = 0

    def send(self, raw):
        with self.lock:
            if not self.alive:
                return False
            try:
                self.sock.sendall(raw)
                return True
            except OSError:
                self.alive = False
                return False

    def close(self):
        self.alive = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def push(self, func, body):
        return self.send(Packet(REQUEST, func, 0, 0, 0, body).to_bytes())


class StreamServer:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.units = []
        if a.video:
            with open(a.video, "rb") as f:
                self.units = split_access_units(f.read())
        self.down_data = b""
        if a.download:
            with open(a.download, "rb") as f:
                self.down_data = f.read()
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((a.host, a.port))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]

    def serve_forever(self):
        while True:
            sock, peer = self.lsock.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s = Session(self, sock, peer)
            say("CONN", "%s:%d" % peer)
            threading.Thread(target=self.serve, args=(s,), daemon=True).start()

    def serve(self, s):
        framer = framing.StreamFramer()
        try:
            while s.alive:
                data = s.sock.recv(65536)
                if not data:
                    break
                try:
                    packets = framer.feed(data)
                except framing.FramingError as e:
                    say("FRAMING_ERROR", e)
                    break
                for pkt in packets:
                    self.on_packet(s, pkt)
        except OSError:
            pass
        s.alive = False
        s.streaming.clear()
        s.sock.close()
        say("CLOSED", "%s:%d" % s.peer)

    # ---- media
    def stream(self, s, selector):
        a = self.a
        gap = 1.0 / a.fps if a.fps > 0 else 0
        sent = 0
        cam = a.cam_id
        units = self.units if selector in (0, 1) else []
        total = a.frames if a.frames >= 0 else len(units)
        i = 0
        while s.streaming.is_set() and sent < total and units:
            au, idr = units[i % len(units)]
            body = struct.pack("<II", cam, 0) + frame_head(0, sent * 40, len(au), a.width,
                                                           a.height, 25, 1 if idr else 2, 10) + au
            if not s.push(MEDIA_DATA, body):
                return
            sent += 1
            i += 1
            if a.close_after_frames and sent >= a.close_after_frames:
                say("CLOSE", "after %d frames" % sent)
                s.close()
                return
            if gap:
                time.sleep(gap)
        for k in range(a.audio_frames if selector in (0, 2, 3) or a.audio_any else 0):
            if not s.streaming.is_set():
                break
            data = bytes((0xD5 ^ (j & 0x0F)) for j in range(160))
            body = struct.pack("<II", cam, 0) + frame_head(1, k * 20, len(data)) + data
            if not s.push(MEDIA_DATA, body):
                return
            sent += 1
        if a.marker_alarm:
            self.alarm(s, 99, "media done")
        say("MEDIA_DONE", "sent=%d" % sent)

    def alarm(self, s, kind, text):
        body = struct.pack("<II", 0, kind) + date_time(2026, 12, 26, 21, 30, 5) + \
            text.encode() + b"\0"
        s.push(ALARM_DATA, body)

    # ---- download records
    def records(self):
        data = self.down_data
        out = bytearray()
        pos, n = 0, 0
        while pos < len(data) or n == 0:
            size = min(len(data) - pos, self.rng.randint(1, 3000))
            chunk = data[pos:pos + size]
            pos += size
            percent = 100 if pos >= len(data) else pos * 100 // max(1, len(data))
            length = 72 + len(chunk)
            if n == 1 and self.a.bad_record_len is not None:
                length = self.a.bad_record_len
            out += struct.pack("<IIBBH", 0, length, 0, percent, 0)
            out += frame_head(0, n * 40, len(chunk), 0, 0, 25, 2, 10)[:60] + chunk
            n += 1
            if not data:
                break
        say("DOWN_RECORDS", "n=%d bytes=%d" % (n, len(out)))
        return bytes(out)

    # ---- calls
    def on_packet(self, s, pkt):
        if pkt.func_id == HEARTBEAT:
            if pkt.ptype == REQUEST:
                s.send(pkt.answer().to_bytes())
            return
        if pkt.ptype != REQUEST:
            say("BAD", "packet", "type %d for func 0x%x" % (pkt.ptype, pkt.func_id))
            return
        b = pkt.body
        if pkt.func_id == MEDIA_DATA:
            if len(b) < 72:
                say("BAD", "talk", "body of %d bytes below 72" % len(b))
                return
            words = struct.unpack_from("<16I", b, 8)
            if words[0] != 1 or words[15] != len(b) - 72:
                say("BAD", "talk", "frame head kind %d length %d for %d bytes"
                    % (words[0], words[15], len(b) - 72))
                return
            say("TALK", "len=%d" % (len(b) - 72), "codec=%d bits=%d rate=%d" % words[8:11])
            return
        call = CALLS.get(pkt.func_id)
        say("REQ", "func=0x%x" % pkt.func_id, "len=%d" % len(b))
        if call is None:
            say("BAD", "call", "unknown func 0x%x" % pkt.func_id)
            s.send(pkt.answer(12).to_bytes())
            return
        name, want = call
        if len(b) != want:
            say("BAD", name, "body of %d bytes, want %d" % (len(b), want))
            s.send(pkt.answer(13).to_bytes())
            return
        forced = self.a.result.get(pkt.func_id)
        if pkt.func_id != 0x40001 and struct.unpack_from("<I", b, 0)[0] != self.a.cam_id:
            say("BAD", name, "camera id %d" % struct.unpack_from("<I", b, 0)[0])
        result, body = self.handle(s, pkt.func_id, b)
        if forced is not None:
            result = forced
        if result is None:
            return
        s.send(pkt.answer(result, body).to_bytes())
        if pkt.func_id == 0x40001 and result == 0 and self.a.alarm:
            kind, _, text = self.a.alarm.partition(":")
            self.alarm(s, int(kind, 0), text)
        start = pkt.func_id in (0x40005, 0x4000C) and not self.a.stream_on_ctrl
        start = start or (pkt.func_id == 0x40010 and self.a.stream_on_ctrl)
        if pkt.func_id in (0x40005, 0x4000C):
            s.selector = struct.unpack_from("<I", b, 8 if pkt.func_id == 0x40005 else 132)[0]
        if start and result == 0 and not self.a.no_media and not s.streaming.is_set():
            s.streaming.set()
            threading.Thread(target=self.stream, args=(s, s.selector), daemon=True).start()

    def handle(self, s, func, b):
        a = self.a
        u32 = lambda off: struct.unpack_from("<I", b, off)[0]  # noqa: E731
        if func == 0x40001:
            dev = peerlib.ctext(b[0:32])
            say("CONNECT", "dev=%s" % dev, "vendor=%d" % u32(32),
                "conn_len=%d" % len(peerlib.ctext(b[36:1060])))
            out = bytearray(b)
            struct.pack_into("<I", out, 1060, a.cam_id)
            return a.connect_result, bytes(out)
        if func == 0x40005:
            say("PLAY", "stream=%d" % u32(4), "sel=%d" % u32(8))
            return 0, b""
        if func == 0x40006:
            say("TALK_START", "codec=%d bits=%d rate=%d" % (u32(140), u32(144), u32(148)),
                "flags=%d,%d" % (u32(12), u32(152)))
            out = bytearray(b)
            struct.pack_into("<I", out, 164, 77)
            return 0, bytes(out)
        if func == 0x40007:
            s.streaming.clear()
            say("STOP", "words=%s" % ",".join(str(u32(i * 4)) for i in range(5)))
            return 0, b""
        if func == 0x4000B:
            n = a.records
            entries = b""
            for k in range(n):
                e = bytearray(172)
                e[0:128] = peerlib.fixed("rec_%03d.h264" % k, 128)
                # +128 length in seconds, +132 size, +136 type, +140 / +152 times
                struct.pack_into("<III", e, 128, 60, 1000 + k, 1)
                e[140:152] = date_time(2026, 12, 26, 10, k % 60, 0)
                e[152:164] = date_time(2026, 12, 26, 11, k % 60, 0)
                entries += bytes(e)
            return 0, b[:32] + struct.pack("<I", n) + entries
        if func == 0x4000C:
            say("FILE_PLAY", "name=%s" % peerlib.ctext(b[4:132]), "sel=%d" % u32(132))
            out = bytearray(b)
            struct.pack_into("<I", out, 136, 55)
            return 0, bytes(out)
        if func == 0x4000D:
            s.streaming.clear()
            say("STOP_FILE", "id=%d" % u32(4))
            return 0, b""
        if func == 0x4000E:
            say("PLAY_CONTROL", "id=%d code=%d value=%d" % (u32(4), u32(8), u32(12)))
            return 0, b""
        if func == 0x40011:
            name = peerlib.ctext(b[4:132])
            say("DOWN_START", "name=%s" % name)
            s.down = self.records()
            s.pulls = 0
            out = bytearray(b)
            struct.pack_into("<I", out, 132, 5)
            return 0, bytes(out)
        if func == 0x40012:
            say("DOWN_STOP", "id=%d" % u32(4))
            s.down = None
            return 0, b""
        if func == 0x40013:
            if u32(4) != 5 or u32(8) != 65536:
                say("BAD", "data pull", "id %d want %d" % (u32(4), u32(8)))
            rest = s.down or b""
            n = min(len(rest), self.rng.randint(1, min(a.max_chunk, u32(8))))
            piece, s.down = rest[:n], rest[n:]
            s.pulls += 1
            say("PULL", "n=%d" % s.pulls, "len=%d" % len(piece))
            if s.down == b"" and n:
                say("DOWN_DONE")
            return 0, struct.pack("<IIIII", u32(0), u32(4), 0, 0, 0x1234) + piece
        if func == 0x40014:
            say("MODIFY_PWD", "user=%s" % peerlib.ctext(b[4:36]))
            return 0, b""
        if func == 0x40010:
            say("MEDIA_CTRL", "on=%d which=%d" % (u32(4), u32(8)))
            return 0, b""
        say(CALLS[func][0].upper().replace(" ", "_"),
            "words=%s" % ",".join(str(u32(i)) for i in range(4, min(len(b), 20), 4)))
        return 0, b""


def result_spec(text):
    func, _, r = text.partition("=")
    if not r:
        raise ValueError("--result needs FUNC=R")
    f = int(func, 0)
    if f not in CALLS:
        raise ValueError("--result for unknown func 0x%x" % f)
    return f, int(r, 0)


def main():
    peerlib.fail_loudly()
    ap = peerlib.parser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--video")
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    ap.add_argument("--fps", type=float, default=25)
    ap.add_argument("--frames", type=int, default=-1)
    ap.add_argument("--audio-frames", type=int, default=0)
    ap.add_argument("--audio-any", action="store_true",
                    help="send the audio frames whatever the media selector")
    ap.add_argument("--connect-result", type=int, default=0)
    ap.add_argument("--result", action="append", default=[], metavar="FUNC=R")
    ap.add_argument("--cam-id", type=int, default=7)
    ap.add_argument("--no-media", action="store_true")
    ap.add_argument("--stream-on-ctrl", action="store_true",
                    help="start the media at the first media control call, not at play")
    ap.add_argument("--close-after-frames", type=int, default=0)
    ap.add_argument("--alarm", metavar="TYPE:TEXT")
    ap.add_argument("--marker-alarm", action="store_true",
                    help="an alarm push (type 99) after the last media push")
    ap.add_argument("--download")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-chunk", type=int, default=65536)
    ap.add_argument("--bad-record-len", type=int)
    ap.add_argument("--records", type=int, default=0)
    a = ap.parse_args()
    try:
        a.result = dict(result_spec(t) for t in a.result)
    except ValueError as e:
        ap.error(str(e))
    if a.max_chunk < 1 or a.fps < 0 or not 0 <= a.port <= 65535:
        ap.error("--max-chunk must be positive, --fps not negative, --port 0..65535")
    if a.alarm is not None and ":" not in a.alarm:
        ap.error("--alarm must be TYPE:TEXT")
    for path in (a.video, a.download):
        if path and not os.path.isfile(path):
            ap.error("no file %s" % path)
    srv = StreamServer(a)
    print("PORT %d" % srv.port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
