#!/usr/bin/env python3
"""Simulator of a Hanbang DVR (vendor 2050), written from the byte tables of
the protocol, standard library only.

Command packets have a 16-byte head: "SDVR", u32 session id, u16 command,
u16 body length, u16 result (1 = success), u16 error code. One listen port
serves every link the client opens:
  - the MD5-code link: command 64 gets a 20-byte reply with the login id byte;
  - the order link: login (command 0, 72 bytes, digest = MD5 of the login id
    byte, the password and the fixed 16-byte value), keep-alive (255), PTZ
    (7), stop (3), key-frame request (6), stream information (44), logout
    (command 0 with the session); alarm reports (255 with session 0, a
    528-byte body of per-channel flags) on command;
  - media links: the monitor request (2) is answered and the clip is sent as
    media packets of one of the three forms ("MSV2", "HBMS", 0xFF620068);
  - talk links: start talk (27), then 0xFF620068 talk packets.

The video is an H.264 Annex B file with an access unit delimiter before every
frame; one frame goes in one media packet.

It prints "PORT <n>" once it listens, then one event line per request:
"md5 id=..", "login ok user=..", "login refused user=.. reason=..",
"keepalive", "logout", "monitor ch=.. stream=..", "keyframe", "stop ch=..
stream=..", "ptz ch=.. code=0x.. speed=..", "streaminfo ch=..", "talk start",
"talk packet len=..", "alarm sent kind=.. ch=..", "stream end frames=..".
Malformed input is logged as a BAD line.

--loop sends the clip again and again on a media link. --hostile
(tests/peers/hostile.py) misbehaves on command: flood:kind=video (media
packets on the media link, once its monitor request is answered),
flood:kind=answer (keep-alive answers) and flood:kind=alarm (alarm reports)
on the order link once logged in; unasked:kind=answer or kind=alarm;
huge-length:kind=video (a media packet announces the largest length its
form carries: 2 MiB for msv2, 512 KiB for hbms, 16 MiB for ff62, before a
short payload); noread (the order link stops reading after the login);
split; reconnect.
"""
import hashlib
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
SDVR = b"SDVR"
MAGIC_MSV2 = b"MSV2"
MAGIC_HBMS = b"HBMS"
MAGIC_FF62 = struct.pack("<I", 0xFF620068)
SESSION_ID = 0x0BADC0DE
# The fixed value mixed into the login digest; the client's default.
DEFAULT_DIGEST_VALUE = "48422d534456522d4c6f67696e2d7631"
ALARM_OFFSETS = {"sensor": (0, 128), "loss": (128, 128), "motion": (256, 128), "blind": (384, 128),
                 "fault": (512, 16)}


def command(cmd, session=0, body=b"", result=0, error=0, length=None):
    return SDVR + struct.pack("<IHHHH", session, cmd, len(body) if length is None else length,
                              result, error) + body


def media_packet(form, video, key, payload, announce=None):
    """One media packet of the given form around payload; announce: a payload
    length to put in the head in place of the true one (cut to what the
    form's field holds)."""
    if form in ("msv2", "hbms"):
        if form == "msv2":
            payload = payload + b"\x00" * (-len(payload) % 4)
            units = len(payload) // 4
        else:
            units = len(payload)
        if announce is not None:
            units = min(announce // 4 if form == "msv2" else announce, (1 << 19) - 1)
        if units >= 1 << 19:
            raise SystemExit("bjhb_device: a frame too long for the %s form" % form)
        word = 16 | (units << 9) | ((3 if video else 1) << 28)
        head = bytearray(16)
        head[0:4] = MAGIC_MSV2 if form == "msv2" else MAGIC_HBMS
        struct.pack_into("<I", head, 4, word)
        head[8] = (1 if key else 0) if video else 0
        return bytes(head) + payload
    # 0xFF620068: a 20-byte head; video payloads carry 4 more bytes first.
    code = (1 if key else 2) if video else 0
    body = (b"\x00\x00\x00\x00" + payload) if video else payload
    head = bytearray(20)
    head[0:4] = MAGIC_FF62
    struct.pack_into("<I", head, 4, 20 | (code << 16))
    struct.pack_into("<I", head, 12, (len(body) if announce is None else min(announce, 0xFFFFFF)) & 0xFFFFFF)
    return bytes(head) + body


class Device:
    def __init__(self, a):
        self.a = a
        self.value = bytes.fromhex(a.digest_value)
        self.login_id = a.login_id
        self.video = open(a.video, "rb").read() if a.video else b""
        self.units = peerlib.access_units(self.video, "bjhb_device") if self.video else []
        self.audio = open(a.audio, "rb").read() if a.audio else b""
        self.lock = threading.Lock()
        self.talk_out = open(a.talk_out, "wb") if a.talk_out else None
        self.stream_out = open(a.stream_out, "wb") if a.stream_out else None

    def digest(self, login_id, password):
        return hashlib.md5(bytes([login_id]) + password[:len(password) % 256] + self.value).digest()


def alarm_report(kind, ch):
    flags = bytearray(528)
    flags[ALARM_OFFSETS[kind][0] + ch] = 1
    return command(255, 0, bytes(flags))


class Connection(hostile.Link):
    def __init__(self, dev, sock):
        super().__init__(sock, dev.hostile, dev.a.split)
        self.dev, self.a = dev, dev.a
        self.talking = False

    def feed(self):
        while self.take():
            pass

    def message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            off, length, key = self.dev.units[n % len(self.dev.units)]
            return media_packet(self.a.form, True, key, self.dev.video[off:off + length])
        if kind == "alarm":
            return alarm_report("motion", n % 16)
        return command(255, SESSION_ID, result=1)

    def take(self):
        b = self.buf
        if len(b) < 4:
            return False
        if b[:4] == MAGIC_FF62:
            if len(b) < 16:
                return False
            hlen = struct.unpack_from("<H", b, 4)[0]
            plen = struct.unpack_from("<I", b, 12)[0] & 0xFFFFFF
            if hlen < 16:
                bad("talk", "head length %d" % hlen, self.peer)
                self.buf = b""
                return False
            if len(b) < hlen + plen:
                return False
            data = b[hlen:hlen + plen]
            self.buf = b[hlen + plen:]
            if not self.talking:
                bad("talk", "talk packet before start talk", self.peer)
            else:
                say("talk packet len=%d" % len(data))
                if self.dev.talk_out:
                    with self.dev.lock:
                        self.dev.talk_out.write(data)
                        self.dev.talk_out.flush()
            return True
        if b[:4] != SDVR:
            bad("packet", "unknown start %s" % b[:4].hex(), self.peer)
            self.buf = b""
            return False
        if len(b) < HEAD:
            return False
        session, cmd, blen, result, error = struct.unpack_from("<IHHHH", b, 4)
        if result != 0 or error != 0:
            bad("packet", "request with result %d error %d" % (result, error), self.peer)
        if len(b) < HEAD + blen:
            return False
        body = b[HEAD:HEAD + blen]
        self.buf = b[HEAD + blen:]
        self.handle(session, cmd, body)
        return True

    def handle(self, session, cmd, body):
        a = self.a
        if cmd == 64:
            if session != 0 or body:
                bad("md5", "session %d body %d" % (session, len(body)), self.peer)
            if a.silent_md5:
                return
            say("md5 id=%d" % self.dev.login_id)
            self.send(command(64, 0, bytes([self.dev.login_id, 0, 0, 0]), result=0 if a.md5_refuse else 1))
            return
        if cmd == 0 and session == 0:
            self.login(body)
            return
        if session != SESSION_ID:
            bad("packet", "command %d with session 0x%x" % (cmd, session), self.peer)
            return
        if cmd == 0:
            say("logout")
        elif cmd == 255:
            say("keepalive")
            self.send(command(255, SESSION_ID, result=1))
        elif cmd == 2:
            if len(body) != 21:
                bad("monitor", "body %d" % len(body), self.peer)
                return
            say("monitor ch=%d stream=%d" % (body[0], body[1]))
            if a.monitor_refuse:
                self.send(command(2, SESSION_ID, result=0, error=a.monitor_refuse))
                return
            self.send(command(2, SESSION_ID, result=1))
            if self.dev.hostile.on("flood", "video"):
                self.login_done(("video",))
            else:
                threading.Thread(target=self.stream, daemon=True).start()
        elif cmd == 6:
            say("keyframe")
        elif cmd == 3:
            if len(body) != 4:
                bad("stop", "body %d" % len(body), self.peer)
                return
            say("stop ch=%d stream=%d" % (body[0], body[1]))
        elif cmd == 7:
            if len(body) != 17:
                bad("ptz", "body %d" % len(body), self.peer)
                return
            code = struct.unpack_from("<I", body, 1)[0]
            speed = struct.unpack_from("<I", body, 13)[0]
            say("ptz ch=%d code=0x%x speed=%d" % (body[0], code, speed))
        elif cmd == 44:
            if len(body) != 30:
                bad("streaminfo", "body %d" % len(body), self.peer)
                return
            say("streaminfo ch=%d" % body[0])
            reply = bytearray(30)
            reply[0] = body[0]
            struct.pack_into("<I", reply, 14, a.fps)
            struct.pack_into("<I", reply, 26, a.sub_fps)
            self.send(command(44, SESSION_ID, bytes(reply), result=0 if a.streaminfo_fail else 1))
        elif cmd == 27:
            say("talk start")
            if a.talk_refuse:
                self.send(command(27, SESSION_ID, result=0))
                return
            self.talking = True
            self.send(command(27, SESSION_ID, result=1))
        else:
            bad("packet", "unknown command %d" % cmd, self.peer)

    def login(self, body):
        a = self.a
        if len(body) != 56:
            bad("login", "body %d" % len(body), self.peer)
            return
        name = body[0:32]
        digest = body[32:48]
        ulen, dlen = struct.unpack_from("<II", body, 48)
        if ulen > 32 or dlen != 16 or any(name[ulen:]):
            bad("login", "user length %d digest length %d" % (ulen, dlen), self.peer)
            self.send(command(0, 0, result=0))
            return
        user = name[:ulen].decode("utf-8", "replace")
        if a.silent_login:
            say("login ignored user=%s" % user)
            return
        want = self.dev.digest(self.dev.login_id, a.password.encode())
        if user != a.user or digest != want:
            say("login refused user=%s reason=%s" % (user, "user" if user != a.user else "digest"))
            self.send(command(0, 0, result=0, error=1))
            return
        say("login ok user=%s" % user)
        self.send(command(0, SESSION_ID, result=1))
        self.login_done(("answer", "alarm"))
        for kind, ch in a.alarm:
            time.sleep(a.alarm_delay)
            self.send(alarm_report(kind, ch))
            say("alarm sent kind=%s ch=%d" % (kind, ch))
        if a.close_order_after_login:
            time.sleep(0.2)
            self.shut()

    def units(self):
        """The clip's frames once, or for ever with --loop."""
        yield from self.dev.units
        while self.a.loop:
            yield from self.dev.units

    def stream(self):
        a = self.a
        audio = self.dev.audio
        apos = 0
        frames = 0
        for off, length, key in self.units():
            if self.closed:
                break
            announce = self.dev.hostile.length("video", length) if self.dev.hostile.on("huge-length", "video") \
                else None
            pkt = media_packet(a.form, True, key, self.dev.video[off:off + length], announce)
            if a.junk_every and frames and frames % a.junk_every == 0:
                pkt = b"\x17junk-bytes\x00\x01" + pkt
            self.send(pkt)
            if self.dev.stream_out:
                with self.dev.lock:
                    self.dev.stream_out.write(pkt)
                    self.dev.stream_out.flush()
            frames += 1
            if audio and frames % 2 == 0:
                chunk = audio[apos:apos + 320]
                apos = (apos + 320) % max(len(audio), 1)
                if chunk:
                    self.send(media_packet(a.form, False, False, chunk))
            if a.frames and frames >= a.frames:
                break
            if a.fps_send:
                time.sleep(1.0 / a.fps_send)
        say("stream end frames=%d" % frames)
        if a.close_media_at_end:
            self.shut()


def alarm_spec(text):
    kind, sep, ch = text.partition(":")
    if not sep or kind not in ALARM_OFFSETS:
        raise ValueError("kind:channel with kind one of %s" % ", ".join(sorted(ALARM_OFFSETS)))
    ch = int(ch)
    if not 0 <= ch < ALARM_OFFSETS[kind][1]:
        raise ValueError("channel out of range")
    return kind, ch


def main():
    p = peerlib.parser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--login-id", type=int, default=0x5C)
    p.add_argument("--digest-value", default=DEFAULT_DIGEST_VALUE, help="32 hex digits")
    p.add_argument("--md5-refuse", action="store_true")
    p.add_argument("--silent-md5", action="store_true", help="never answer the MD5-code request")
    p.add_argument("--silent-login", action="store_true", help="never answer a login")
    p.add_argument("--monitor-refuse", type=int, default=0, help="refuse the monitor request with this error")
    p.add_argument("--streaminfo-fail", action="store_true")
    p.add_argument("--talk-refuse", action="store_true")
    p.add_argument("--form", choices=["msv2", "hbms", "ff62"], default="hbms")
    p.add_argument("--video", help="H.264 Annex B with access unit delimiters")
    p.add_argument("--audio", help="G.711 A-law bytes (320 bytes after every second frame)")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--sub-fps", type=int, default=15)
    p.add_argument("--fps-send", type=int, default=0, help="frames sent per second (0: at once)")
    p.add_argument("--frames", type=int, default=0, help="stop after this many frames")
    p.add_argument("--junk-every", type=int, default=0, help="junk bytes before every n-th frame")
    p.add_argument("--split", type=int, default=0, help="write every packet in pieces of this size")
    p.add_argument("--stream-out", help="file that receives the media packets sent")
    p.add_argument("--talk-out", help="file that receives the talk payloads")
    p.add_argument("--alarm", action="append", default=[], type=alarm_spec, metavar="KIND:CH",
                   help="an alarm report after the login (kinds: %s)" % ", ".join(sorted(ALARM_OFFSETS)))
    p.add_argument("--alarm-delay", type=float, default=0.3)
    p.add_argument("--close-order-after-login", action="store_true")
    p.add_argument("--close-media-at-end", action="store_true")
    p.add_argument("--loop", action="store_true", help="send the clip again and again on a media link")
    hostile.add_option(p)
    a = p.parse_args()
    for name in ("video", "audio"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))
    try:
        if len(bytes.fromhex(a.digest_value)) != 16:
            raise ValueError
    except ValueError:
        p.error("--digest-value takes 32 hex digits")
    if not 0 <= a.login_id < 256 or not 0 < a.fps < 1000 or a.split < 0:
        p.error("--login-id is a byte, --fps 1..999, --split >= 0")
    if len(a.user.encode()) > 32:
        p.error("--user holds at most 32 bytes")
    if a.loop and (not a.video or a.frames or a.close_media_at_end):
        p.error("--loop needs --video, and no --frames or --close-media-at-end")
    misbehave = hostile.from_options(a, p.error, kinds={"flood": ("video", "answer", "alarm"),
                                                       "unasked": ("answer", "alarm"),
                                                       "huge-length": ("video",)})
    peerlib.fail_loudly()
    dev = Device(a)  # refuses a clip without delimiters now
    dev.hostile = misbehave
    hostile.serve(a.bind, a.port, misbehave, lambda s: Connection(dev, s))


if __name__ == "__main__":
    main()
