#!/usr/bin/env python3
"""Simulator of an HZDH device (vendor 2020: DHAV media and enciphered
login; vendor 2190: ZLAV media and plain login), written from the byte
tables of the protocol, standard library only.

Every message is a 32-byte head (command at +0, u32 extension length at
+4, command fields at +8..+31) and its extension. One listen port serves
the command connection (login 0xA0/0xD2, heartbeat 0xA1, media request
0x11, PTZ 0x12, talk audio 0x1D, talk stops), media connections (set-up
0xF1, then media 0xBC) and talk connections (claim 0x1D, request 0xC0).

The media are made from an H.264 Annex B file with access unit delimiters
(one frame per access unit) and an optional G.711 A-law file (320-byte
chunks after every second video frame), framed as DHAV or ZLAV.

Recordings (--record START,SECONDS, repeatable) are listed by the record
query 0xA5 in pages of --page-size 24-byte entries, from the first
recording that ends at or after the page start; each entry carries the
camera's channel, the packed start and end, the size in KiB of the clip,
parameter 2 = the recording's number (from 1), parameter 1 = 1 and
parameter 3 = 0. The playback request 0xC2 (on the command connection)
plays the recording from the requested start to the requested end: the
clip's frames stamped from the recording's start at --fps, sent at full
speed as 0xBB messages on the channel's playback media connection, then
0xBB with byte 15 = 18. Pause and resume 0xCC hold and release the sender;
seek 0xCA moves it to position / size of the clip's frames.

It prints "PORT <n>" once it listens, then one event line per request:
"login ok user=..", "login refused a,n", "heartbeat", "media start ch=..
stream=..", "media stop ..", "setup ch=..", "ptz stop=.. ch=.. cmd=.. p1=..
p2=.. p3=..", "talk claim start|stop", "talk request start|stop",
"talk frame n=.. len=..", "stream end frames=..", "record query ch=..
start=.. type=.. count=..", "playback ch=.. start=.. end=.. p1=.. p2=..",
"playback pause", "playback resume", "playback seek pos=..", "playback end
frames=..". Malformed input is logged as a BAD line.

--loop sends the clip again and again on a live media connection.
--hostile (tests/peers/hostile.py) misbehaves on command: flood:kind=video
(0xBC media messages of the clip at full rate on every live media
connection once it is set up) or kind=answer (record lists 0xB6 on the
command connection once logged in), unasked:kind=answer (the same list
unasked), huge-length:kind=video (media messages announce an extension far
beyond what follows), noread (the command connection stops reading after
the login), split (not with --split) and reconnect.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import des_device  # noqa: E402
import hostile  # noqa: E402
import peerlib  # noqa: E402
from peerlib import bad, say  # noqa: E402

HEAD = 32
DES_KEY = b"TipBWQRJLFXU"
SESSION_ID = 0x5A17C0DE


def head(cmd, ext=b"", fields=None):
    h = bytearray(HEAD)
    h[0] = cmd
    struct.pack_into("<I", h, 4, len(ext))
    for off, value in (fields or {}).items():
        h[off] = value
    return bytes(h) + ext


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def packed_of(t):
    """Local calendar seconds as a packed time."""
    lt = time.localtime(t)
    return packed_time(lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec)


def unpack_time(v):
    """A packed time as local calendar seconds."""
    return time.mktime((2000 + (v >> 26), (v >> 22) & 0xF, (v >> 17) & 0x1F, (v >> 12) & 0x1F,
                        (v >> 6) & 0x3F, v & 0x3F, 0, 0, -1))


def calendar_at(data, off):
    """u16 year, then month, day, hour, minute, second bytes, as local seconds."""
    (year,) = struct.unpack_from("<H", data, off)
    mo, d, h, mi, se = data[off + 2:off + 7]
    if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and se < 60 and year >= 2000):
        return None
    return time.mktime((year, mo, d, h, mi, se, 0, 0, -1))


def text_time(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def av_frame(sign, ftype, seq, t, ext, payload, length=None):
    """One DHAV or ZLAV frame: 24-byte head, extension, payload, trailer."""
    flen = 24 + len(ext) + len(payload) + 8
    h = bytearray(sign.upper())
    h += bytes([ftype, 0, 0, 0])
    h += struct.pack("<III", seq, flen if length is None else length, t)
    h += b"\x00\x00" + bytes([len(ext)])
    h.append(sum(h) & 0xFF)
    return bytes(h) + ext + payload + sign.lower() + struct.pack("<I", flen)


class Device:
    def __init__(self, a):
        self.a = a
        self.sign = b"DHAV" if a.vendor == 2020 else b"ZLAV"
        self.lock = threading.Lock()
        self.media = {}  # channel -> media connection
        self.video = open(a.video, "rb").read() if a.video else b""
        self.audio = open(a.audio, "rb").read() if a.audio else b""
        self.talk_out = open(a.talk_out, "wb") if a.talk_out else None
        self.talk_frames = open(a.talk_frames_out, "wb") if a.talk_frames_out else None
        # Recordings: (start, end) in local seconds, sorted.
        self.records = sorted(a.record or [])
        self.size_kb = max(1, (len(self.video) + 1023) // 1024)
        self.live = None

    def live_frames(self):
        """The live stream's container frames, made once."""
        with self.lock:
            if self.live is None:
                self.live = self.stream()
            return self.live

    def recorded_frames(self, start):
        """The clip as a recording from start: (time, frame) for each container frame."""
        a = self.a
        out = []
        k = 0
        for off, n, key in peerlib.access_units(self.video, "hzdh_device") if self.video else []:
            t = start + k // a.fps
            if key:
                ext = bytes([0x80, 0, a.width // 8, a.height // 8, 0x81, 0, 2, a.fps])
                out.append((t, av_frame(self.sign, 0xFD, k + 1, packed_of(t), ext, self.video[off:off + n])))
            else:
                out.append((t, av_frame(self.sign, 0xFC, k + 1, packed_of(t), b"", self.video[off:off + n])))
            k += 1
        return out

    def stream(self):
        """The container bytes of the whole clip, frame by frame."""
        a = self.a
        t = packed_time(2026, 12, 26, 18, 30, 5)
        units = peerlib.access_units(self.video, "hzdh_device") if self.video else []
        frames = []
        lead = [u for u in units if not u[2]][: a.start_on_p]
        seq = 0
        for off, n, _ in lead:
            seq += 1
            frames.append(av_frame(self.sign, 0xFC, seq, t, b"", self.video[off:off + n]))
            # Audio before the first I-frame too: the gate drops it.
            if self.audio:
                frames.append(av_frame(self.sign, 0xF0, seq, t, bytes([0x83, 1, 14, 2]), self.audio[:160]))
        ai = 0
        for k, (off, n, key) in enumerate(units):
            seq += 1
            if key:
                ext = bytes([0x80, 0, a.width // 8, a.height // 8, 0x81, 0, 2, a.fps])
                frames.append(av_frame(self.sign, 0xFD, seq, t, ext, self.video[off:off + n]))
            else:
                frames.append(av_frame(self.sign, 0xFC, seq, t, b"", self.video[off:off + n]))
            if self.audio and k % 2 == 1 and ai < len(self.audio):
                codec = a.audio_codec
                frames.append(av_frame(self.sign, 0xF0, seq, t, bytes([0x83, 1, codec, 2]),
                                       self.audio[ai:ai + 320]))
                ai += 320
        while self.audio and ai < len(self.audio):
            frames.append(av_frame(self.sign, 0xF0, seq, t, bytes([0x83, 1, a.audio_codec, 2]),
                                   self.audio[ai:ai + 320]))
            ai += 320
        return frames


class Connection(threading.Thread):
    def __init__(self, dev, sock):
        super().__init__(daemon=True)
        self.dev, self.s, self.a = dev, sock, dev.a
        self.kind = None
        self.channel = None
        self.wlock = threading.Lock()
        # Playback on this media connection: the sender's controls.
        self.play_go = threading.Event()
        self.play_go.set()
        self.play_seek = None
        self.play_stop = False
        self.alive = True
        self.logged_at = None  # monotonic time of a good login

    def hostile_message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            frames = self.dev.live_frames()
            return head(0xBC, frames[n % len(frames)])
        e = bytearray(24)
        t = packed_time(2026, 12, 26, 18, 30, 5)
        struct.pack_into("<IIII", e, 4, t, t, 1, n + 1)
        e[20] = 1
        return head(0xB6, bytes(e))

    def send(self, data):
        if self.dev.hostile.on("split"):
            with self.wlock:
                self.dev.hostile.sendall(self.s, data)
            return
        step = self.a.split or len(data)
        with self.wlock:
            for i in range(0, len(data), max(step, 1)):
                self.s.sendall(data[i:i + step])
                if self.a.split:
                    time.sleep(0.0005)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def run(self):
        try:
            while True:
                since = None if self.logged_at is None else time.monotonic() - self.logged_at
                if self.dev.hostile.stop_reading(since):
                    say("hostile stops reading")
                    self.dev.hostile.hold(lambda: self.alive)
                    break
                h = self.recv_exact(HEAD)
                if h is None:
                    break
                (ext_len,) = struct.unpack_from("<I", h, 4)
                if ext_len > 1 << 20:
                    bad("message", "extension length %d" % ext_len)
                    break
                ext = self.recv_exact(ext_len) if ext_len else b""
                if ext is None:
                    bad("message", "closed inside a message")
                    break
                if not self.handle(h, ext):
                    break
        except OSError:
            pass
        finally:
            self.alive = False
            with self.dev.lock:
                for ch, c in list(self.dev.media.items()):
                    if c is self:
                        del self.dev.media[ch]
            self.play_stop = True
            self.play_go.set()
            self.s.close()

    # ---- commands

    def handle(self, h, ext):
        cmd = h[0]
        a = self.a
        if cmd in (0xA0, 0xD2):
            return self.login(h, ext)
        if cmd == 0xA1:
            say("heartbeat")
            return True
        if cmd == 0x11:
            return self.media_request(h, ext)
        if cmd == 0xA5:
            return self.record_query(h)
        if cmd == 0xC2:
            return self.playback(h)
        if cmd == 0xCC:
            return self.playback_pause(h)
        if cmd == 0xCA:
            return self.playback_seek(h)
        if cmd == 0x12:
            say("ptz stop=%d ch=%d cmd=%d p1=%d p2=%d p3=%d" % (h[8], h[9], h[10], h[11], h[12], h[16]))
            return True
        if cmd == 0xF1:
            (session,) = struct.unpack_from("<I", h, 8)
            self.kind, self.channel = "media", h[13] - 1
            if h[12] == 4:
                self.kind = "playback"
            say("setup session=%s kind=%d ch=%d" % ("ok" if session == SESSION_ID else "bad", h[12], h[13] - 1))
            refuse = a.setup_refuse or session != SESSION_ID
            if not refuse:
                with self.dev.lock:
                    self.dev.media[self.channel] = self
            self.send(head(0xF1, fields={14: 1 if refuse else 0}))
            if not refuse and self.kind == "media":
                self.dev.hostile.logged_in(hostile.Hostile.checked(self.send), self.hostile_message,
                                           lambda: self.alive, kinds=("video",))
            return True
        if cmd == 0x1D and len(ext) == 0:
            if self.kind is None:
                self.kind = "talk"
            say("talk claim %s" % ("start" if h[8] == 2 else "stop" if h[8] == 3 else "bad"))
            if h[8] == 2 and self.kind == "talk":
                self.send(head(0xC0, fields={8: 0 if a.talk_refuse else 1}))
            return True
        if cmd == 0x1D:
            return self.talk_frame(h, ext)
        if cmd == 0xC0:
            say("talk request %s" % ("start" if h[12] == 1 else "stop"))
            if h[12] == 1 and self.kind == "talk":
                echo = b""
                if a.talk_echo and self.dev.audio:
                    t = packed_time(2026, 12, 26, 18, 30, 5)
                    echo = av_frame(b"ZLAV", 0xF0, 1, t, bytes([0x83, 1, 14, 2]), self.dev.audio[:160])
                self.send(head(0x1D, echo, {12: a.talk_answer}))
            return True
        bad("command", "unknown 0x%02X" % cmd)
        return True

    def login(self, h, ext):
        a = self.a
        want = 0xA0 if a.vendor == 2020 else 0xD2
        ok_form = h[0] == want and h[3] == 0x60 and struct.unpack_from("<I", h, 24)[0] == 0x104 \
            and struct.unpack_from("<H", h, 30)[0] == 0xAAA1
        if not ok_form:
            bad("login", "command 0x%02X or fixed fields wrong" % h[0])
        if ext:
            if h[8:24] != bytes(16):
                bad("login", "fields beside an extension")
            parts = ext.split(b"&&")
            if len(parts) != 2:
                bad("login", "extension is not user&&password")
                parts = [b"", b""]
            user, pwd = parts
            form = "ext"
        else:
            user, pwd = h[8:16].rstrip(b"\0"), h[16:24].rstrip(b"\0")
            form = "fields"
            if a.vendor == 2020:
                user, pwd = h[8:16], h[16:24]
        if a.vendor == 2020:
            user = des_device.des_ecb(user, DES_KEY, decipher=True).rstrip(b"\0") if user.strip(b"\0") else b""
            pwd = des_device.des_ecb(pwd, DES_KEY, decipher=True).rstrip(b"\0") if pwd.strip(b"\0") else b""
        user, pwd = user.decode("latin-1"), pwd.decode("latin-1")
        if a.silent:
            say("login ignored")
            return True
        if a.refuse:
            r_a, r_n = (int(x) for x in a.refuse.split(","))
        elif not ok_form:
            r_a, r_n = 2, 0
        elif user != a.user:
            r_a, r_n = 1, 1
        elif pwd != a.password:
            r_a, r_n = 1, 0
        else:
            r_a, r_n = 0, 0
        answer = bytearray(head(0xB0, fields={8: r_a, 9: r_n, 10: 7, 11: 8, 12: 9}))
        if r_a == 0:
            struct.pack_into("<I", answer, 16, SESSION_ID)
            self.kind = "order"
            say("login ok user=%s form=%s" % (user, form))
        else:
            say("login refused %d,%d form=%s" % (r_a, r_n, form))
        self.send(bytes(answer))
        if r_a == 0 and self.logged_at is None:
            self.logged_at = time.monotonic()
            self.dev.hostile.logged_in(hostile.Hostile.checked(self.send), self.hostile_message,
                                       lambda: self.alive, kinds=("answer",))
        if r_a == 0 and a.close_after_login:
            return False
        return True

    def media_request(self, h, ext):
        if len(ext) == 16:
            chans = [c for c in range(16) if h[8 + c] == 1]
            if chans:
                ch, op = chans[0], 1
            else:
                zero = [c for c in range(16) if h[8 + c] == 0]
                ch, op = (zero[0] if zero else -1), 0
            stream = ext[ch] if ch >= 0 else -1
        else:
            fields = {}
            for line in ext.decode("latin-1").split("\r\n"):
                if ":" in line:
                    k, v = line.split(":", 1)
                    fields[k] = v
            try:
                ch, stream, op = int(fields["ChannelName"]), int(fields["Stream"]), int(fields["Operate"])
            except (KeyError, ValueError):
                bad("media request", "text form unreadable")
                return True
            if h[26] != 8 or h[29] != 1:
                bad("media request", "text form fixed bytes")
        say("media %s ch=%d stream=%d form=%s" % ("start" if op else "stop", ch, stream,
                                                 "bytes" if len(ext) == 16 and h[26] == 0 else "text"))
        if op == 1:
            with self.dev.lock:
                conn = self.dev.media.get(ch)
            if conn is None:
                bad("media request", "no media connection for channel %d" % ch)
            else:
                threading.Thread(target=conn.stream, daemon=True).start()
        return True

    def stream(self):
        a = self.a
        frames = self.dev.stream()
        if a.frames:
            frames = frames[: a.frames]
        out = open(a.stream_out, "wb") if a.stream_out else None
        n = 0
        buf = b""

        def media(ext):
            m = head(0xBC, ext)
            if self.dev.hostile.on("huge-length", "video"):
                m = m[:4] + struct.pack("<I", self.dev.hostile.length("video", len(ext))) + m[8:]
            return m

        def again():
            yield from enumerate(frames)
            while a.loop and self.alive:
                yield from enumerate(frames)
        try:
            for k, f in again():
                if a.junk_every and k % a.junk_every == a.junk_every - 1:
                    buf += b"\x13junk\x00\x00" * 3
                buf += f
                if out:
                    out.write(f)
                n += 1
                if not a.media_chunk or len(buf) >= a.media_chunk:
                    self.send(media(buf))
                    buf = b""
                if a.fps_send:
                    time.sleep(1.0 / a.fps_send)
            if buf:
                self.send(media(buf))
        except OSError:
            return
        finally:
            if out:
                out.close()
        say("stream end frames=%d" % n)
        if a.disconnect_at_end:
            time.sleep(0.2)
            try:
                self.s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- recordings

    def record_query(self, h):
        a = self.a
        ch = h[8]
        start = calendar_at(h, 9)
        if start is None or ch == 0:
            bad("record query", "channel %d or page start unreadable" % ch)
            return True
        say("record query ch=%d start=%s type=%d" % (ch - 1 if ch != 255 else -1, text_time(start), h[16]))
        if a.silent_query:
            return True
        found = [(i, r) for i, r in enumerate(self.dev.records) if r[1] >= start][: a.page_size]
        ext = b""
        for i, (rs, re) in found:
            e = bytearray(24)
            e[0] = (0 if ch == 255 else ch - 1) & 0x0F
            struct.pack_into("<IIII", e, 4, packed_of(rs), packed_of(re), self.dev.size_kb, i + 1)
            e[20], e[21] = 1, 0
            ext += bytes(e)
        say("record list count=%d" % len(found))
        self.send(head(0xB6, ext))
        return True

    def playback(self, h):
        ch = h[8] - 1
        start = calendar_at(h, 9)
        (p2,) = struct.unpack_from("<I", h, 17)
        (end_packed,) = struct.unpack_from("<I", h, 28)
        if start is None or h[27] != 1 or not 1 <= p2 <= len(self.dev.records):
            bad("playback", "start, byte 27 or recording number %d wrong" % p2)
            return True
        end = unpack_time(end_packed)
        rs, re = self.dev.records[p2 - 1]
        say("playback ch=%d start=%s end=%s p1=%d p2=%d" % (ch, text_time(start), text_time(end), h[16], p2))
        if not rs <= start < end <= re:
            bad("playback", "range outside recording %d" % p2)
        with self.dev.lock:
            conn = self.dev.media.get(ch)
        if conn is None or conn.kind != "playback":
            bad("playback", "no playback connection for channel %d" % ch)
            return True
        threading.Thread(target=conn.play, args=(rs, start, end), daemon=True).start()
        return True

    def playback_target(self, ch):
        with self.dev.lock:
            conn = self.dev.media.get(ch)
        return conn if conn is not None and conn.kind == "playback" else None

    def playback_pause(self, h):
        resume = h[1] == 1
        say("playback %s" % ("resume" if resume else "pause"))
        conn = self.playback_target(h[8] - 1)
        if conn is not None:
            (conn.play_go.set if resume else conn.play_go.clear)()
        return True

    def playback_seek(self, h):
        (mark, pos) = struct.unpack_from("<I", h, 9)[0], struct.unpack_from("<I", h, 16)[0]
        if mark != 0xFFFFFFFF:
            bad("playback seek", "bytes 9-12 0x%08X" % mark)
        say("playback seek pos=%d" % pos)
        conn = self.playback_target(h[8] - 1)
        if conn is not None:
            conn.play_seek = pos
        return True

    def play(self, rs, start, end):
        """Sends the recording's frames from start up to end at full speed."""
        frames = self.dev.recorded_frames(rs)
        k, n = 0, 0
        try:
            while k < len(frames) and not self.play_stop:
                self.play_go.wait()
                if self.play_seek is not None:
                    k = min(len(frames), self.play_seek * len(frames) // self.dev.size_kb)
                    self.play_seek = None
                    continue
                t, f = frames[k]
                k += 1
                if t < start or t >= end:
                    continue
                self.send(head(0xBB, f))
                n += 1
            if not self.play_stop:
                self.send(head(0xBB, fields={15: 18}))
        except OSError:
            return
        say("playback end frames=%d" % n)

    def talk_frame(self, h, ext):
        if h[8] != 2:
            bad("talk", "audio byte 8 = %d" % h[8])
        f = ext
        if len(f) < 32 or f[:4] != b"ZLAV":
            bad("talk", "no ZLAV frame")
            return True
        (n,) = struct.unpack_from("<I", f, 12)
        e = f[22]
        problems = []
        if n != len(f):
            problems.append("length %d of %d" % (n, len(f)))
        if f[23] != sum(f[:23]) & 0xFF:
            problems.append("checksum")
        if f[4] != 0xF0:
            problems.append("type 0x%02X" % f[4])
        if f[-8:-4] != b"zlav" or struct.unpack_from("<I", f, len(f) - 4)[0] != len(f):
            problems.append("trailer")
        if e != 12 or f[24:28] != bytes([0x83, 1, 0x0E, 2]):
            problems.append("extension")
        if problems:
            bad("talk", ", ".join(problems))
            return True
        payload = f[24 + e:len(f) - 8]
        if self.dev.talk_out:
            self.dev.talk_out.write(payload)
            self.dev.talk_out.flush()
        if self.dev.talk_frames:
            self.dev.talk_frames.write(f)
            self.dev.talk_frames.flush()
        say("talk frame n=%d len=%d" % (struct.unpack_from("<I", f, 8)[0], len(payload)))
        return True


def record_arg(text):
    try:
        when, seconds = text.split(",")
        start = time.mktime(time.strptime(when, "%Y-%m-%dT%H:%M:%S"))
        seconds = int(seconds)
        if seconds <= 0:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError("START,SECONDS with START as YYYY-MM-DDTHH:MM:SS and SECONDS > 0")
    return (start, start + seconds)


def main():
    p = peerlib.parser(description="HZDH device simulator")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--vendor", type=int, choices=[2020, 2190], required=True)
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--refuse", help="answer every login with byte 8 and 9 = A,N")
    p.add_argument("--silent", action="store_true", help="never answer a login")
    p.add_argument("--close-after-login", action="store_true")
    p.add_argument("--setup-refuse", action="store_true", help="refuse the media connection set-up")
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--audio", help="G.711 A-law bytes")
    p.add_argument("--audio-codec", type=int, default=14, help="codec byte of the audio frames")
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=480)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--fps-send", type=int, default=0, help="frames sent per second (0: at once)")
    p.add_argument("--start-on-p", type=int, default=0, help="P-frames (and audio) before the first I-frame")
    p.add_argument("--frames", type=int, default=0, help="stop after this many container frames")
    p.add_argument("--media-chunk", type=int, default=0, help="container bytes per media message (0: a frame)")
    p.add_argument("--junk-every", type=int, default=0, help="junk bytes before every n-th frame")
    p.add_argument("--split", type=int, default=0, help="write every message in pieces of this size")
    p.add_argument("--stream-out", help="file that receives the container bytes sent")
    p.add_argument("--disconnect-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again on live media")
    p.add_argument("--talk-refuse", action="store_true", help="refuse the talk claim")
    p.add_argument("--talk-answer", type=int, default=0, help="byte 12 of the talk answer")
    p.add_argument("--talk-echo", action="store_true", help="the talk answer carries an audio frame")
    p.add_argument("--talk-out", help="file that receives the talk A-law payloads")
    p.add_argument("--talk-frames-out", help="file that receives the talk ZLAV frames")
    p.add_argument("--record", action="append", type=record_arg,
                   help="a recording: START,SECONDS (START as YYYY-MM-DDTHH:MM:SS, local time)")
    p.add_argument("--page-size", type=int, default=16, help="entries per record list")
    p.add_argument("--silent-query", action="store_true", help="never answer a record query")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    if a.refuse:
        try:
            r = [int(x) for x in a.refuse.split(",")]
            if len(r) != 2 or r[0] == 0 or not all(0 <= x < 256 for x in r):
                raise ValueError
        except ValueError:
            p.error("--refuse takes A,N with A nonzero, both bytes")
    if a.width % 8 or a.height % 8 or not 0 < a.fps < 256:
        p.error("--width and --height must be multiples of 8, --fps 1..255")
    if a.talk_echo and not a.audio:
        p.error("--talk-echo needs --audio")
    if not 1 <= a.page_size <= 1000:
        p.error("--page-size 1..1000")
    if a.record and not a.video:
        p.error("--record needs --video")
    if a.loop and (not a.video or a.disconnect_at_end or a.frames):
        p.error("--loop needs --video, and no --disconnect-at-end or --frames")
    misbehave = hostile.Hostile(a.hostile, p.error, kinds={"flood": ("video", "answer"),
                                                          "huge-length": ("video",), "unasked": ("answer",)})
    misbehave.refuse_against(p.error, video=bool(a.video), split=a.split)
    peerlib.fail_loudly()
    dev = Device(a)
    dev.hostile = misbehave
    if a.video:
        peerlib.access_units(dev.video, "hzdh_device")  # refuse a clip without delimiters now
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
