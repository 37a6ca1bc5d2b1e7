#!/usr/bin/env python3
"""Simulator of an SZQH (Qihan, vendor 2170) DVR or IP camera, written from
the byte tables of the protocol, standard library only.

Every packet but the greeting and the keep-alive is a 24-byte head (magic
"AAAA", length word = body + 16, command, marker, 10, body length) and its
body. On each connection the device first sends its 64-byte greeting
("head", device type at +8, 10 at +12, 3 at +16), then serves the login
0x1101 (plain 144 bytes, or 162 bytes for the types 104-113 and 300), the
keep-alive, live view 0x1201/0x1203, PTZ 0x1702, record search 0x1501,
playback 0x1502/0x1507 with more-frames requests 0x150B, talk
0x1B01/0x1B02/0x1B03 and the configuration steps 0x1401-0x1404 over items
of real size (0x116, 0x504, 0x506, 0x801, 0x802, 0x901, 0x902).

Media are made from an H.264 Annex B file with access unit delimiters (one
frame per access unit) and an optional G.711 A-law file, each frame one
0xA000001 media record (76-byte record head, then the payload); --pack N
sends every media packet longer than N bytes as "PACK" pieces.

It prints "PORT <n>" once it listens, then one event line per request:
"greeting type=..", "login ok user=.. form=plain|300", "login refused
reason=..", "keepalive", "monitor ch=.. stream=..", "monitor stop ..",
"ptz ch=.. speed=.. code=..", "search ch=.. type=.. start=.. end=..
found=..", "play ch=.. start=.. end=.. from=..", "more frames word5=..",
"play waits next=.." (a playback has sent all it was asked for), "play
stop", "play end frames=..", "talk begin", "talk audio marker=..
n=..", "talk stop", "cfg enter", "cfg get item=0x..", "cfg set item=0x..
changed|original", "cfg exit state=changed|original", "password
changed", "live end frames=..". Malformed input is logged as a BAD line.

--loop sends the clip again and again on a live view.
--hostile (tests/peers/hostile.py) misbehaves on command: flood:kind=video
(0xA000001 media packets of the clip at full rate once a live view starts)
or kind=answer (search answers 0x50001 once logged in), unasked:kind=answer
(the same answer unasked), huge-length:kind=video (every live media packet
announces a length word far beyond what follows), noread (the link stops
being read after the login), split (not with --split) and reconnect.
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

MAGIC = 0x41414141
GREET_MAGIC = 0x64616568
HEAD = 24
TYPE_300 = set(range(104, 114)) | {300}
ITEMS = (0x116, 0x504, 0x506, 0x801, 0x802, 0x901, 0x902)
ALARMS = (0x9000001, 0x9000002, 0x9000003, 0x90000F1)


def packet(cmd, body=b"", marker=0):
    return struct.pack("<IIIIII", MAGIC, len(body) + 16, cmd, marker, 10, len(body)) + bytes(body)


def greeting(dev_type, bad_check=False):
    g = bytearray(64)
    struct.pack_into("<IIIII", g, 0, GREET_MAGIC, 0, dev_type, 11 if bad_check else 10, 3)
    return bytes(g)


def media_record_packet(kind, payload=b"", frame_type=0, width=0, height=0, fps=0, word5=0, codec=2, us=0):
    """A 0xA000001 packet: the record from +8 on (marker -1 at record +4,
    body length at +12, then the record fields from record +16)."""
    r = bytearray(60)  # record offsets 16..75 are packet offsets 24..83
    struct.pack_into("<IIIII", r, 0, frame_type, kind, len(payload), width, height)
    r[45 - 16] = fps
    struct.pack_into("<II", r, 48 - 16, word5, codec)
    struct.pack_into("<Q", r, 60 - 16, us)
    return packet(0xA000001, bytes(r) + bytes(payload), marker=0xFFFFFFFF)


def audio_format_packet(codec=6, channels=1, rate=8000, bits=16):
    return media_record_packet(4, struct.pack("<HHII", codec, channels, rate, bits))


def pack_pieces(whole, size):
    """The packet in PACK pieces: the bytes from its command word on, in
    pieces of at most size bytes, numbered from 1. A piece's head carries
    the packet's own length word at +20 and the piece number at +24."""
    length_word = struct.unpack_from("<I", whole, 4)[0]
    rest = whole[8:]
    out = []
    for n, off in enumerate(range(0, len(rest), size), 1):
        part = rest[off:off + size]
        head = struct.pack("<IIIIII", MAGIC, 28 + len(part), 0x4B434150, 0xFFFFFFFF, 10, length_word)
        out.append(head + struct.pack("<III", n, 0, 0) + part)
    return out


def item_body(item, channels):
    """A configuration item as the device holds it: a 12-byte lead, the u16
    item id at +12, then the item's own fields (filled with a fixed pattern)."""
    size = {0x116: 200, 0x504: 20 + 1344 * channels, 0x506: 20 + 1344 * channels, 0x801: 20 + 4 * channels,
            0x802: 20 + 4 * channels, 0x901: 20 + 4 * channels, 0x902: 28 + 648 * channels}[item]
    b = bytearray((i * 7 + item) & 0x7F for i in range(size))
    struct.pack_into("<H", b, 12, item)
    return b


class Device:
    def __init__(self, a):
        self.a = a
        self.lock = threading.Lock()
        self.password = a.password
        self.frames = []
        if a.video:
            data = open(a.video, "rb").read()
            self.frames = [(data[o:o + n], k) for o, n, k in peerlib.access_units(data, "szqh_device")]
        self.audio = open(a.audio, "rb").read() if a.audio else b""
        self.talk_out = open(a.talk_out, "wb") if a.talk_out else None
        self.items = {i: item_body(i, a.channels) for i in ITEMS}
        self.original = {i: bytes(v) for i, v in self.items.items()}
        self.records = []
        for spec in filter(None, (a.records or "").split(";")):
            s, e, ch, t = (int(x) for x in spec.split(":"))
            self.records.append((s, e, ch, t))


class Connection(threading.Thread):
    def __init__(self, dev, sock):
        super().__init__(daemon=True)
        self.dev, self.a, self.sock = dev, dev.a, sock
        self.peer = sock.getpeername()
        self.send_lock = threading.Lock()
        self.logged_in = False
        self.live = None  # stop event of the live sender
        self.play = None  # [stop event, next frame index, span, channel]
        self.play_cv = threading.Condition()
        self.held = []  # search answers held by --hold-search
        self.unasked_sent = False
        self.alive = True
        self.logged_at = None  # monotonic time of a good login

    def send(self, data):
        """False once the link is gone."""
        with self.send_lock:
            try:
                if self.a.split:
                    for off in range(0, len(data), self.a.split):
                        self.sock.sendall(data[off:off + self.a.split])
                else:
                    self.dev.hostile.sendall(self.sock, data)
                return True
            except OSError:
                return False

    def media_packet(self, i):
        """The live media packet of the clip's frame i."""
        a = self.a
        frame, key = self.dev.frames[i % len(self.dev.frames)]
        us = 1_600_000_000 * 1_000_000 + i * 1_000_000 // a.fps
        return media_record_packet(1, frame, 1 if key else 0, a.width, a.height, a.fps, i & 0xFFFFFFFF, 2, us)

    def hostile_message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            pkt = self.media_packet(n)
            return b"".join(pack_pieces(pkt, self.a.pack)) if self.a.pack and len(pkt) > self.a.pack else pkt
        s = 1_700_000_000 + 60 * n
        return packet(0x50001, b"\0" * 16 + struct.pack("<IIiIII", 0, 0, 0, 0, s, s + 60))

    def send_media(self, pkt):
        if self.dev.hostile.on("huge-length", "video"):
            pkt = pkt[:4] + struct.pack("<I", self.dev.hostile.length("video", len(pkt) - 8)) + pkt[8:]
        if self.a.pack and len(pkt) > self.a.pack:
            for piece in pack_pieces(pkt, self.a.pack):
                self.send(piece)
        else:
            self.send(pkt)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def run(self):
        say("greeting type=%d" % self.a.type)
        self.send(greeting(self.a.type, self.a.bad_greeting))
        try:
            while True:
                since = None if self.logged_at is None else time.monotonic() - self.logged_at
                if self.dev.hostile.stop_reading(since):
                    say("hostile stops reading")
                    self.dev.hostile.hold(lambda: self.alive)
                    break
                front = self.recv_exact(8)
                if front is None:
                    break
                magic, length = struct.unpack("<II", front)
                if magic != MAGIC:
                    bad("packet", "magic 0x%08x" % magic, self.peer)
                    break
                if length == 0:
                    say("keepalive")
                    continue
                if length < 16 or length > 1 << 20:
                    bad("packet", "length word %d" % length, self.peer)
                    break
                rest = self.recv_exact(length)
                if rest is None:
                    break
                pkt = front + rest
                cmd, marker, ten, body_len = struct.unpack_from("<IIII", pkt, 8)
                if ten != 10 or body_len != length - 16:
                    bad("packet", "word 16 = %d, body length %d for length word %d" % (ten, body_len, length), self.peer)
                    continue
                self.handle(cmd, marker, pkt)
        except OSError:
            pass
        finally:
            self.alive = False
            self.stop_live()
            self.stop_play()
            try:
                self.sock.close()
            except OSError:
                pass

    # ---- requests

    def handle(self, cmd, marker, p):
        a, dev = self.a, self.dev
        if cmd == 0x1101:
            return self.login(p)
        if not self.logged_in:
            bad("request", "0x%x before the login" % cmd, self.peer)
            return
        if cmd == 0x1201:
            if len(p) != 60:
                return bad("monitor", "size %d" % len(p), self.peer)
            main = struct.unpack_from("<I", p, 24)[0] == 1
            ch = (p[28] if main else p[36]) - 1
            say("monitor ch=%d stream=%d" % (ch, 0 if main else 1))
            self.start_live()
        elif cmd == 0x1203:
            area = p[28:36] if any(p[28:36]) else p[36:44]
            which = "main" if any(p[28:36]) else "sub"
            say("monitor stop %s ch=%s" % (which, ",".join(str(i) for i, b in enumerate(area) if b)))
            self.stop_live()
        elif cmd == 0x1702:
            ch, speed, code, _ = struct.unpack_from("<IIII", p, 24)
            say("ptz ch=%d speed=%d code=%d" % (ch, speed, code))
            self.send(packet(0x70008, b"\0" * 8))
            held, self.held = self.held, []
            for pkt in held:
                self.send(pkt)
            if held:
                say("search answers released=%d" % len(held))
        elif cmd == 0x1501:
            self.search(p)
        elif cmd == 0x1502:
            self.start_play(p)
        elif cmd == 0x1507:
            say("play stop")
            self.stop_play()
        elif cmd == 0x150B:
            word5 = struct.unpack_from("<I", p, 56)[0]
            with self.play_cv:
                # Printed under the lock, as "play waits" is: the lines come
                # in the order of the changes they report.
                say("more frames word5=%d" % word5)
                if self.play is not None:
                    self.play[1] = max(self.play[1], word5 + 1)
                    self.play[4] += a.batch
                    self.play_cv.notify_all()
        elif cmd == 0x1B01:
            if marker != 0xFFFFFFFF:
                bad("talk", "begin marker 0x%x" % marker, self.peer)
            say("talk begin")
            self.send(packet(0xB0002 if a.talk_refuse else 0xB0001))
        elif cmd == 0x1B02:
            n = struct.unpack_from("<I", p, 32)[0]
            if len(p) != 84 + n or struct.unpack_from("<I", p, 28)[0] != 7 or struct.unpack_from("<I", p, 60)[0] != 512:
                return bad("talk", "audio packet of %d bytes for n=%d" % (len(p), n), self.peer)
            say("talk audio marker=%d n=%d" % (1 if marker == 0xFFFFFFFF else 0, n))
            if dev.talk_out:
                dev.talk_out.write(p[84:])
                dev.talk_out.flush()
        elif cmd == 0x1B03:
            say("talk stop")
        elif cmd == 0x1401:
            say("cfg enter")
            self.send(packet(0x40004 if a.cfg_fail == "enter" else 0x40001))
        elif cmd == 0x1402:
            with dev.lock:
                changed = any(dev.items[i] != dev.original[i] for i in ITEMS if i != 0x116)
            say("cfg exit state=%s" % ("changed" if changed else "original"))
            if a.alarms:
                for code in ALARMS + (0x9000004,):
                    self.send(packet(code, b"\0" * 8))
        elif cmd == 0x1403:
            item = struct.unpack_from("<H", p, 24)[0]
            say("cfg get item=0x%x" % item)
            if a.cfg_unasked and not self.unasked_sent:
                # Unasked items first, with ids the client never asks for.
                self.unasked_sent = True
                count, size = a.cfg_unasked
                for k in range(count):
                    extra = bytearray(size)
                    struct.pack_into("<H", extra, 12, 0x7000 + k)
                    self.send(packet(0x40002, bytes(extra)))
                say("cfg unasked sent=%d" % count)
            if a.cfg_fail == "get" or item not in dev.items:
                if item not in dev.items:
                    bad("cfg", "unknown item 0x%x" % item, self.peer)
                return self.send(packet(0x40004))
            with dev.lock:
                body = bytes(dev.items[item])
            self.send(packet(0x40002, body))
        elif cmd == 0x1404:
            body = p[24:]
            if len(body) < 14:
                return bad("cfg", "item of %d bytes" % len(body), self.peer)
            item = struct.unpack_from("<H", body, 12)[0]
            with dev.lock:
                if item not in dev.items or len(body) != len(dev.items[item]):
                    bad("cfg", "set item 0x%x of %d bytes" % (item, len(body)), self.peer)
                    return self.send(packet(0x40004))
                dev.items[item] = bytearray(body)
                same = bytes(body) == dev.original[item]
                if item == 0x116:
                    field = body[116:140]
                    dev.password = field.split(b"\0", 1)[0].decode("utf-8", "replace")
            if item == 0x116:
                say("password changed")
            say("cfg set item=0x%x %s" % (item, "original" if same else "changed"))
            self.send(packet(0x40004 if a.cfg_fail == "set" else 0x40001))
        else:
            bad("command", "unknown 0x%x" % cmd, self.peer)

    def login(self, p):
        a, dev = self.a, self.dev
        form = "300" if a.type in TYPE_300 else "plain"
        want = 162 if form == "300" else 144
        ten_at = 158 if form == "300" else 140
        if len(p) != want or struct.unpack_from("<I", p, 24)[0] != 2 or struct.unpack_from("<I", p, ten_at)[0] != 10:
            bad("login", "a %s login must be %d bytes with 2 at +24 and 10 at +%d, got %d" % (form, want, ten_at, len(p)),
                self.peer)
            self.send(packet(0x10002, struct.pack("<I", 4)))
            return
        user = peerlib.ctext(p[32:68])
        pwd = peerlib.ctext(p[68:ten_at])
        with dev.lock:
            ok = user == a.user and pwd == dev.password
        reason = a.refuse if a.refuse else (0 if ok else 2)
        if reason:
            say("login refused reason=%d" % reason)
            self.send(packet(0x10002, struct.pack("<I", reason)))
            return
        self.logged_in = True
        say("login ok user=%s form=%s" % (user, form))
        self.send(packet(0x10001, struct.pack("<I", 0)))
        if self.logged_at is None:
            self.logged_at = time.monotonic()
            dev.hostile.logged_in(self.send, self.hostile_message, lambda: self.alive, kinds=("answer",))

    def search(self, p):
        typ, one, mask, mask2, start, end, _, rec_type = struct.unpack_from("<IIQQIIIi", p, 24)
        if mask != mask2 or one != 1 or typ != (3 if rec_type == -1 else 2):
            return bad("search", "mask 0x%x/0x%x word24=%d word28=%d" % (mask, mask2, typ, one), self.peer)
        ch = (mask & 0xFFFFFFFF).bit_length() - 1
        found = [r for r in self.dev.records
                 if r[2] == ch and r[1] > start and r[0] < end and (rec_type == -1 or r[3] == rec_type)]
        say("search ch=%d type=%d start=%d end=%d found=%d" % (ch, rec_type, start, end, len(found)))
        if self.a.search_fail:
            return self.send(packet(0x50002))
        body = b"\0" * 16 + b"".join(struct.pack("<IIiIII", 0, 0, r[3], r[2], r[0], r[1]) for r in found)
        if self.a.hold_search:
            self.held.append(packet(0x50001, body))
            say("search answer held=%d" % len(self.held))
            return
        self.send(packet(0x50001, body))

    # ---- live

    def start_live(self):
        self.stop_live()
        stop = threading.Event()
        self.live = stop
        threading.Thread(target=self.live_loop, args=(stop,), daemon=True).start()
        if self.dev.frames:
            self.dev.hostile.logged_in(self.send, self.hostile_message,
                                       lambda: self.alive and not stop.is_set(), kinds=("video",))

    def stop_live(self):
        if self.live is not None:
            self.live.set()
            self.live = None

    def live_loop(self, stop):
        a, dev = self.a, self.dev
        self.send(media_record_packet(3))  # the answer: a record without media
        if dev.audio:
            self.send_media(audio_format_packet(6, 1, 8000, 16))
        audio_off, sent = 0, 0

        def again():
            yield from range(len(dev.frames))
            while a.loop and self.alive:
                yield from range(sent, sent + len(dev.frames))
        for i in again():
            if stop.is_set():
                return
            self.send_media(self.media_packet(i))
            sent += 1
            if dev.audio and i % 2 == 1 and audio_off < len(dev.audio):
                chunk = dev.audio[audio_off:audio_off + 320]
                lead = b"\x00\x01\x52\x00" if (i // 2) % 2 == 0 else b""
                self.send_media(media_record_packet(7, lead + chunk))
                audio_off += len(chunk)
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        while dev.audio and audio_off < len(dev.audio) and not stop.is_set():
            self.send_media(media_record_packet(7, dev.audio[audio_off:audio_off + 320]))
            audio_off += 320
        say("live end frames=%d" % sent)
        if a.disconnect_at_end:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- playback

    def start_play(self, p):
        minus1, one, mask, mask2, start, end, _, last = struct.unpack_from("<iIQQIIIi", p, 24)
        if minus1 != -1 or one != 1 or mask != mask2 or last != -1:
            return bad("play", "fields %d %d 0x%x 0x%x %d" % (minus1, one, mask, mask2, last), self.peer)
        ch = (mask & 0xFFFFFFFF).bit_length() - 1
        rec = next((r for r in self.dev.records if r[2] == ch and r[0] <= start < r[1]), None)
        if rec is None:
            return bad("play", "no record of ch=%d holds %d" % (ch, start), self.peer)
        first = (start - rec[0]) * self.a.fps
        say("play ch=%d start=%d end=%d from=%d" % (ch, start, end, first))
        self.stop_play()
        stop = threading.Event()
        with self.play_cv:
            self.play = [stop, first, rec, ch, self.a.batch]
        threading.Thread(target=self.play_loop, args=(stop,), daemon=True).start()

    def stop_play(self):
        with self.play_cv:
            if self.play is not None:
                self.play[0].set()
                self.play = None
                self.play_cv.notify_all()

    def play_loop(self, stop):
        a, dev = self.a, self.dev
        sent = 0
        while not stop.is_set():
            with self.play_cv:
                if not stop.is_set() and self.play is not None and self.play[4] <= 0:
                    # Everything asked for so far has been sent.
                    say("play waits next=%d" % self.play[1])
                while not stop.is_set() and self.play is not None and self.play[4] <= 0:
                    self.play_cv.wait(0.2)
                if stop.is_set() or self.play is None:
                    return
                i, rec = self.play[1], self.play[2]
                if i >= len(dev.frames):
                    break
                self.play[1] += 1
                self.play[4] -= 1
            frame, key = dev.frames[i]
            us = (rec[0] * a.fps + i) * 1_000_000 // a.fps
            self.send_media(media_record_packet(1, frame, 1 if key else 0, a.width, a.height, a.fps, i, 2, us))
            sent += 1
        if not stop.is_set():
            self.send(media_record_packet(3, codec=4))  # end of the stream
            say("play end frames=%d" % sent)


def main():
    p = peerlib.parser(description="SZQH device simulator")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--type", type=int, default=1, help="device type in the greeting (104-113, 300: long login, ADPCM)")
    p.add_argument("--bad-greeting", action="store_true", help="greeting without 10 at +12")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--refuse", type=int, default=0, help="refuse every login with this reason (2, 3, 4, ...)")
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--audio", help="G.711 A-law bytes sent with the live video")
    p.add_argument("--width", type=int, default=352)
    p.add_argument("--height", type=int, default=288)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fps-send", type=int, default=0, help="live frames sent per second (0: at once)")
    p.add_argument("--pack", type=int, default=0, help="send media packets longer than this in PACK pieces")
    p.add_argument("--split", type=int, default=0, help="write every packet in pieces of this size")
    p.add_argument("--disconnect-at-end", action="store_true", help="close the link after the live clip")
    p.add_argument("--records", help="start:end:channel:type;... record files for search and playback")
    p.add_argument("--search-fail", action="store_true")
    p.add_argument("--hold-search", action="store_true", help="hold search answers until the next PTZ request")
    p.add_argument("--batch", type=int, default=40, help="playback frames per play or more-frames request")
    p.add_argument("--talk-refuse", action="store_true")
    p.add_argument("--talk-out", help="file that receives the talk audio bytes")
    p.add_argument("--channels", type=int, default=16, help="channels of the configuration items")
    p.add_argument("--cfg-fail", choices=["enter", "get", "set"])
    p.add_argument("--cfg-unasked", help="COUNT:SIZE unasked configuration items sent before the first answer")
    p.add_argument("--alarms", action="store_true", help="send the alarm packets after every configuration exit")
    p.add_argument("--loop", action="store_true", help="send the clip again and again on a live view")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    if not 0 < a.fps < 256 or not 0 < a.channels <= 32 or a.batch < 1:
        p.error("--fps 1..255, --channels 1..32, --batch 1 or more")
    if a.pack and a.pack < 16:
        p.error("--pack must be 16 or more")
    if a.refuse and a.refuse < 0:
        p.error("--refuse takes a positive reason")
    if a.records:
        try:
            for spec in filter(None, a.records.split(";")):
                s, e, ch, t = (int(x) for x in spec.split(":"))
                if e <= s or not 0 <= ch < 32:
                    raise ValueError
        except ValueError:
            p.error("--records takes start:end:channel:type;... with end > start and channel 0..31")
    if a.cfg_unasked:
        try:
            a.cfg_unasked = tuple(int(x) for x in a.cfg_unasked.split(":"))
            if len(a.cfg_unasked) != 2 or not 0 < a.cfg_unasked[0] <= 10000 or not 14 <= a.cfg_unasked[1] <= 0x100000:
                raise ValueError
        except ValueError:
            p.error("--cfg-unasked takes COUNT:SIZE with COUNT 1..10000 and SIZE 14..1048576")
    if a.loop and (not a.video or a.disconnect_at_end):
        p.error("--loop needs --video, and no --disconnect-at-end")
    misbehave = hostile.Hostile(a.hostile, p.error, kinds={"flood": ("video", "answer"),
                                                          "huge-length": ("video",), "unasked": ("answer",)})
    misbehave.refuse_against(p.error, video=bool(a.video), split=a.split)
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
            Connection(dev, s).start()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
