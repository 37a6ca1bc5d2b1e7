#!/usr/bin/env python3
"""Simulator of a GZJK device (vendor 2160), written from the byte tables
of the protocol, standard library only.

A connection begins with a fixed HTTP request text: the short form (Host
127.0.0.1) or the long form (Host <lan address>:8080 and browser headers)
of a password-change link; the simulator checks it byte for byte. Then
every message is a 36-byte head ("JK_O" commands and replies, "JK_V"
media; opcode at +8, body length at +12, frame length and type at +16 and
+20 of video packets) and its body.

Served: login (0 -> 1, with the video format text), verification (2 -> 3),
video start/stop (4 -> 5, 6) with the frames of --video sent as JK_V
pieces (MJPEG: one JPEG per frame; H.264 Annex B: one access unit per
frame, cut at the delimiters), audio start/stop (8 -> 9, 10) with the
A-law of --audio, talk start/stop (11 -> 12, 13) and talk audio (JK_V 3),
PTZ (14, 15), video parameters (22 -> 23), time (26), password change
(27 -> 28, only after the long preamble and without a login), Wi-Fi list
and set (33 -> 34, 35 -> 37), record list (47 -> 51 in parts), keep-alive
(255).

It prints "PORT <n>" once it listens, then one event line per request:
"preamble short|long", "login", "verify ok|refused user=..", "param
type=..", "time s,m,h,d,mon,y,wd,yd,dst", "video start", "video stop",
"audio start", "audio stop", "talk start", "talk stop", "talk n=.. len=..",
"ptz move=..", "ptz param type=.. value=..", "wifi list", "wifi set
ssid=.. key=.. mode=.. auth=..", "records parts=..", "password change
user=.. old=ok|bad new=..", "keepalive", "stream end frames=..". Malformed
input is logged as a BAD line.

--loop sends the clip again and again while the video runs. --hostile
(tests/peers/hostile.py) misbehaves on command once a link is verified:
flood:kind=video (JK_V frames of the clip at full rate) or kind=answer
(record-list replies, 51), unasked:kind=answer (the same reply unasked),
huge-length:kind=video (video pieces announce a body length far beyond
what follows), huge-count:kind=records (record-list parts announce 255
entries, the most the count byte holds, beyond those sent), noread, split
and reconnect.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import peerlib  # noqa: E402
from peerlib import bad, say  # noqa: E402

HEAD = 36
JK_O = b"JK_O"
JK_V = b"JK_V"
REQUEST_LINE = b"GET /cgi-bin/video_stream.cgi HTTP/1.1 \r\n"
ACCEPT = b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
SHORT = REQUEST_LINE + b"Host: 127.0.0.1 Connection: keep-alive  " + ACCEPT + b"\r\n\r\n"
LONG_TAIL = (b"Accept-Encoding: gzip,deflate,sdch\r\n"
             b"Accept-Language: en-US,en;q=0.8\r\n"
             b"Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.3\r\n"
             b"Cookie: language=simple_chinese; pc=0; noshow=0; browser=1\r\n\r\n\r\n")
END = b"\r\n\r\n\r\n"
# Body sizes of the requests by opcode (JK_O).
REQUEST_BODY = {0: 0, 2: 28, 4: 1, 6: 0, 8: 1, 10: 0, 11: 1, 13: 0, 14: 1, 15: 2, 22: 1, 26: 36,
                27: 42, 33: 0, 35: 76, 47: 0, 255: 0}
AUTH = ["INVALID", "NONE", "WEP", "WPA_TKIP", "WPA_AES", "WPA2_TKIP", "WPA2_AES", "WPA_PSK_TKIP",
        "WPA_PSK_AES", "WPA2_PSK_TKIP", "WPA2_PSK_AES"]
MODES = ["NULL", "MANAGED", "ADHOC"]
# Parameter values the device reports: type -> value.
PARAMS = {6: 0, 1: 50, 2: 130, 4: 10}


def message(magic, opcode, body=b"", frame_len=0, frame_type=0):
    return (magic + struct.pack("<IIIII", 0, opcode, len(body), frame_len, frame_type) + bytes(12) +
            bytes(body))


def jpeg_frames(data):
    """(offset, length) of each JPEG image of an MJPEG file, by its markers."""
    out, i = [], 0
    while i < len(data):
        if data[i:i + 2] != b"\xff\xd8":
            raise SystemExit("gzjk_device: MJPEG frame %d does not begin with SOI" % len(out))
        j = i + 2
        while True:
            if j + 4 > len(data) or data[j] != 0xFF:
                raise SystemExit("gzjk_device: broken JPEG marker at %d" % j)
            marker = data[j + 1]
            (seglen,) = struct.unpack_from(">H", data, j + 2)
            j += 2 + seglen
            if marker == 0xDA:  # entropy-coded data up to EOI
                k = data.find(b"\xff\xd9", j)
                if k < 0:
                    raise SystemExit("gzjk_device: JPEG without EOI")
                out.append((i, k + 2 - i, True))
                i = k + 2
                break
    return out


def ctext(field):
    return peerlib.ctext(field)


class Device:
    def __init__(self, a):
        self.a = a
        self.lock = threading.Lock()
        self.password = a.password
        self.connections = 0
        self.video = open(a.video, "rb").read() if a.video else b""
        self.audio = open(a.audio, "rb").read() if a.audio else b""
        if not self.video:
            self.frames = []
        elif a.format == "MJPG":
            self.frames = jpeg_frames(self.video)
        else:
            self.frames = peerlib.access_units(self.video, "gzjk_device")
        self.talk_out = open(a.talk_out, "wb") if a.talk_out else None
        self.wifi = []
        for part in filter(None, (a.wifi or "").split(";")):
            f = part.split(":")
            if len(f) != 4 or f[1] not in MODES or f[2] not in AUTH:
                raise SystemExit("gzjk_device: --wifi entries are ssid:MODE:AUTH:signal")
            self.wifi.append((f[0], MODES.index(f[1]), AUTH.index(f[2]), int(f[3])))
        self.records = [r for r in (a.records or "").split(",") if r]


class Connection(threading.Thread):
    def __init__(self, dev, sock, index):
        super().__init__(daemon=True)
        self.dev, self.s, self.a, self.index = dev, sock, dev.a, index
        self.wlock = threading.Lock()
        self.form = None
        self.logged_in = False
        self.verified = False
        self.streaming = False
        self.alive = True
        self.verified_at = None  # monotonic time of a good verification

    def send(self, data):
        with self.wlock:
            self.dev.hostile.sendall(self.s, data)

    def hostile_message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            off, size, key = self.dev.frames[n % len(self.dev.frames)]
            return message(JK_V, 1, self.dev.video[off:off + size], size, 1 if key else 0)
        return self.record_part(["unasked-%d.dav" % n], True)

    def record_part(self, names, last):
        head = bytearray(12)
        head[9] = 1 if last else 0
        head[10] = min(255, self.dev.hostile.count("records", len(names)))
        return message(JK_O, 51, bytes(head) + b"".join(peerlib.fixed(r, 24) for r in names))

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def preamble(self):
        text = b""
        while not text.endswith(END):
            c = self.s.recv(1)
            if not c:
                return False
            text += c
            if len(text) > 4096:
                bad("preamble", "longer than 4096 bytes")
                return False
        if text == SHORT:
            self.form = "short"
            say("preamble short")
            return True
        head = REQUEST_LINE + b"Host: "
        if text.startswith(head) and text.endswith(LONG_TAIL):
            rest = text[len(head):]
            host, sep, rest = rest.partition(b" Connection: keep-alive  " + ACCEPT)
            if sep and host.endswith(b":8080") and rest.startswith(b"User-Agent: ") and \
                    rest[len(b"User-Agent: "):].endswith(b"\r\n" + LONG_TAIL) and \
                    rest.count(b"\r\n") == LONG_TAIL.count(b"\r\n") + 1:
                self.form = "long"
                say("preamble long host=%s" % host.decode())
                return True
        bad("preamble", "not one of the two texts: %r" % text[:200])
        return False

    def run(self):
        try:
            if not self.preamble():
                return
            while True:
                since = None if self.verified_at is None else time.monotonic() - self.verified_at
                if self.dev.hostile.stop_reading(since):
                    say("hostile stops reading")
                    self.dev.hostile.hold(lambda: self.alive)
                    break
                h = self.recv_exact(HEAD)
                if h is None:
                    break
                magic = h[:4]
                _, op, blen, flen, ftype = struct.unpack_from("<IIIII", h, 4)
                if magic not in (JK_O, JK_V) or h[4:8] != bytes(4) or flen or ftype or h[24:] != bytes(12):
                    bad("head", "magic %r or reserved bytes not zero" % magic)
                    break
                if blen > 1 << 16:
                    bad("head", "body length %d" % blen)
                    break
                body = self.recv_exact(blen) if blen else b""
                if body is None:
                    bad("message", "closed inside a message")
                    break
                if not self.handle(magic, op, body):
                    break
        except OSError:
            pass
        finally:
            self.alive = False
            self.streaming = False
            self.s.close()

    def reply(self, op, body):
        self.send(message(JK_O, op, body))

    def handle(self, magic, op, body):
        a, dev = self.a, self.dev
        if magic == JK_V:
            if op != 3 or len(body) != 1024:
                bad("talk", "JK_V opcode %d with %d bytes" % (op, len(body)))
                return True
            if dev.talk_out:
                dev.talk_out.write(body)
                dev.talk_out.flush()
            say("talk n=1 len=%d" % len(body))
            return True
        if op not in REQUEST_BODY:
            bad("request", "unknown opcode %d" % op)
            return True
        if len(body) != REQUEST_BODY[op]:
            bad("request", "opcode %d with a body of %d bytes, not %d" % (op, len(body), REQUEST_BODY[op]))
            return True
        if op == 27:
            return self.password_change(body)
        if self.form != "short":
            bad("request", "opcode %d on a password-change link" % op)
            return True
        if op == 0:
            say("login")
            if a.silent:
                return True
            fmt = {"MJPG": b"MJPG", "MPG4": b"MPG4", "H264": b"H264"}[a.format]
            self.reply(1, struct.pack("<H", a.login_result) + bytes(14) + fmt + bytes(8))
            return True
        if op == 2:
            user, pwd = ctext(body[:14]), ctext(body[14:28])
            ok = user == a.user and pwd == dev.password
            say("verify %s user=%s" % ("ok" if ok else "refused", user))
            self.reply(3, struct.pack("<H", 0 if ok else 1) + bytes(2))
            self.logged_in = ok
            self.verified = True
            if ok and self.verified_at is None:
                self.verified_at = time.monotonic()
                dev.hostile.logged_in(hostile.Hostile.checked(self.send), self.hostile_message, lambda: self.alive)
            if ok and a.close_after_verify and self.index == 0:
                threading.Timer(0.3, self.close).start()
            return True
        # Parameters and time are answered after any verification reply.
        if not self.logged_in and not (self.verified and op in (22, 26)):
            bad("request", "opcode %d before the verification" % op)
            return True
        if op == 255:
            say("keepalive")
        elif op == 22:
            say("param type=%d" % body[0])
            if body[0] in PARAMS:
                self.reply(23, bytes([body[0], PARAMS[body[0]]]))
        elif op == 26:
            say("time " + ",".join(str(v) for v in struct.unpack("<9i", body)))
        elif op == 4:
            say("video start")
            self.reply(5, struct.pack("<H", a.video_result) + bytes(6))
            if a.video_result == 0 and not self.streaming:
                self.streaming = True
                threading.Thread(target=self.stream, daemon=True).start()
        elif op == 6:
            say("video stop")
            self.streaming = False
        elif op == 8:
            say("audio start")
            self.reply(9, bytes(8))
        elif op == 10:
            say("audio stop")
        elif op == 11:
            say("talk start byte=%d" % body[0])
            self.reply(12, struct.pack("<H", a.talk_result) + bytes(6))
        elif op == 13:
            say("talk stop")
        elif op == 14:
            say("ptz move=%d" % body[0])
        elif op == 15:
            say("ptz param type=%d value=%d" % (body[0], body[1]))
        elif op == 33:
            say("wifi list")
            out = struct.pack("<I", len(dev.wifi) + a.wifi_overcount)
            for ssid, mode, auth, signal in dev.wifi:
                out += peerlib.fixed(ssid, 32) + bytes([mode, auth, signal & 0xFF, 0])
            self.reply(34, out)
        elif op == 35:
            mode, auth = body[64], body[65]
            if mode > 2 or auth > 10 or body[66:] != bytes(10):
                bad("wifi set", "mode %d auth %d or spare bytes not zero" % (mode, auth))
            say("wifi set ssid=%s key=%s mode=%s auth=%s" % (ctext(body[:32]), ctext(body[32:64]),
                                                            MODES[mode] if mode < 3 else mode,
                                                            AUTH[auth] if auth < 11 else auth))
            self.reply(37, struct.pack("<i", a.wifi_set_result))
        elif op == 47:
            recs, per = dev.records, max(1, a.rec_part)
            parts = [recs[i:i + per] for i in range(0, len(recs), per)] or [[]]
            say("records parts=%d" % len(parts))
            for k, part in enumerate(parts):
                self.send(self.record_part(part, k == len(parts) - 1))
        return True

    def password_change(self, body):
        a, dev = self.a, self.dev
        if self.form != "long" or self.logged_in:
            bad("password change", "needs the long preamble and no login (form %s)" % self.form)
            return True
        user, old, new = ctext(body[:14]), ctext(body[14:28]), ctext(body[28:42])
        with dev.lock:
            ok = user == a.user and old == dev.password
            if ok:
                dev.password = new
        say("password change user=%s old=%s new=%s" % (user, "ok" if ok else "bad", new))
        self.reply(28, struct.pack("<h", 0 if ok else 1) + bytes(2))
        return True

    def close(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def frames_to_send(self, first, again):
        """The frames of the first pass, then with --loop the clip for ever."""
        yield from first
        while self.a.loop:
            yield from again

    def stream(self):
        a, dev = self.a, self.dev
        sent = 0
        ai = 0
        order = list(dev.frames)
        lead = [f for f in order if not f[2]][:a.start_on_p]
        for k, (off, n, key) in enumerate(self.frames_to_send(lead + order, order)):
            if not self.streaming:
                return
            frame = dev.video[off:off + n]
            step = a.chunk or n
            for i in range(0, n, step):
                piece = message(JK_V, 1, frame[i:i + step], n, 1 if key else 0)
                if dev.hostile.on("huge-length", "video"):
                    piece = piece[:12] + struct.pack("<I", dev.hostile.length("video", step)) + piece[16:]
                self.send(piece)
            sent += 1
            if dev.audio and ai < len(dev.audio) and k % 2 == 1:
                self.send(message(JK_V, 2, dev.audio[ai:ai + 320]))
                ai += 320
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        while dev.audio and ai < len(dev.audio) and self.streaming:
            self.send(message(JK_V, 2, dev.audio[ai:ai + 320]))
            ai += 320
        say("stream end frames=%d" % sent)
        if a.disconnect_at_end:
            time.sleep(0.2)
            self.close()


def main():
    p = peerlib.parser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--login-result", type=int, default=0, help="u16 result of the login reply")
    p.add_argument("--silent", action="store_true", help="never answer a login")
    p.add_argument("--close-after-verify", action="store_true", help="close the first link after its login")
    p.add_argument("--format", choices=["MJPG", "MPG4", "H264"], default="H264")
    p.add_argument("--video", help="MJPEG (--format MJPG) or H.264 Annex B with delimiters")
    p.add_argument("--audio", help="G.711 A-law bytes")
    p.add_argument("--video-result", type=int, default=0)
    p.add_argument("--chunk", type=int, default=0, help="frame bytes per JK_V packet (0: a frame)")
    p.add_argument("--start-on-p", type=int, default=0, help="P-frames before the first I-frame")
    p.add_argument("--fps-send", type=int, default=0, help="frames sent per second (0: at once)")
    p.add_argument("--disconnect-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again while the video runs")
    p.add_argument("--talk-result", type=int, default=0)
    p.add_argument("--talk-out", help="file that receives the talk A-law bodies")
    p.add_argument("--wifi", help="access points: ssid:MODE:AUTH:signal;...")
    p.add_argument("--wifi-overcount", type=int, default=0, help="count more entries than sent")
    p.add_argument("--wifi-set-result", type=int, default=0)
    p.add_argument("--records", help="record file names, comma-separated")
    p.add_argument("--rec-part", type=int, default=3, help="record entries per reply part")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    if not 0 <= a.login_result < 65536 or not 0 <= a.video_result < 65536 or not 0 <= a.talk_result < 65536:
        p.error("results are u16")
    if a.chunk < 0 or a.start_on_p < 0 or a.rec_part < 1 or a.rec_part > 255:
        p.error("--chunk, --start-on-p must be >= 0, --rec-part 1..255")
    if a.start_on_p and a.format == "MJPG":
        p.error("--start-on-p needs H.264 (every JPEG is a key frame)")
    if a.video and a.format == "MPG4":
        p.error("--video is MJPEG or H.264")
    if a.loop and (not a.video or a.disconnect_at_end):
        p.error("--loop needs --video and no --disconnect-at-end")
    misbehave = hostile.Hostile(a.hostile, p.error, kinds={"flood": ("video", "answer"), "huge-length": ("video",),
                                                          "huge-count": ("records",), "unasked": ("answer",)})
    if (misbehave.on("flood", "video") or misbehave.on("huge-length")) and not a.video:
        p.error("--hostile with kind=video needs --video")
    peerlib.fail_loudly()
    dev = Device(a)
    dev.hostile = misbehave
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.bind, a.port))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])
    try:
        while True:
            s, _ = srv.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            dev.hostile.accepted(s)
            with dev.lock:
                index = dev.connections
                dev.connections += 1
            Connection(dev, s, index).start()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
