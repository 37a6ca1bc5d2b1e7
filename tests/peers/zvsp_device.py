#!/usr/bin/env python3
"""A ZVSP device: logs in, answers live-view, PTZ and quality requests, and
streams live video (H.264 Annex B, one access unit per video frame message)
and audio to the client.

Every message is built here by hand from the ZVSP layout tables: a 20-byte
head (magic 0xFFFFEEEE, total length, message id, flags, result,
transaction id, reserved) and the body fields at their offsets.

Usage (standalone):
  zvsp_device.py --port 34567 --user admin --password 123456 \
      --video clip.h264 --width 640 --height 480 --fps 25

It prints "PORT <n>" once it listens, then one event line per request, e.g.
"login ok user=admin version=0x0103", "realplay open ch=0 stream=0",
"ptz cmd=21 p=1,2,3", "talk frames=12 bytes=4040".

Recordings: --catalog names a JSON file, a list of recordings
  {"name": "ch0-1000.rec", "start": "2026-12-26 10:00:00",
   "end": "2026-12-26 10:30:00", "video": "a.h264", "audio": "a.al",
   "file": "a.ts", "fps": 25, "width": 320, "height": 240,
   "kind": 1, "record_kind": 1, "file_type": 2, "channel": 0, "stream": 0}
(video: H.264 Annex B; audio: A-law bytes at 8000/s; file: the bytes a
download sends when --file-data is given). --today-records N adds N
recordings of the --video clip for today, "ch0-0800.rec" at 08:00,
"ch0-1000.rec" at 10:00 and so on every two hours (N at most 8), each as
long as the clip. The device answers the file
queries (0x0301/0x0302/0x0303) with the recordings that overlap the asked
times, opens files by name (0x0311) or by time (0x0318), and sends one
chunk per frame on each P3_DOWNLOAD_GET: --chunk-frames video frames with
their audio, the last marked "last of this request", the end of the file
marked "end of file". It logs "query file ...", "open name=... offset=...",
"open by time ...", "get seq=...", "seek ...", "iframe step=...",
"allframes", "close handle=...".

Latency: with --log-sends every live video frame is logged as
"sent video stamp=<the frame's stamp, ms> mono_ns=<CLOCK_MONOTONIC in ns,
read just before the frame is written>"; stamps step by 1000/fps from 0.

Send times: with --send-times FILE every live video frame is logged there
as one line "<connection's client port> <frame's index in the clip>
<CLOCK_MONOTONIC in ns>", the time taken just before its first byte goes
out (for latency measurements on the same host).

Talk: the talk start answer names --talk-codec at 8000/s (--talk-result
refuses it, --talk-silent leaves it unanswered); every audio frame received
is logged as "talk frame len=<n> a=<word> b=<word> stamp=<t>" and its
payload appended to --talk-out.

Configuration and device commands (0x0901-0x0934, 0x0A01, 0x0B01-0x0B25):
every request is logged as "cmd 0x<id> len=<n> hex=<request bytes>" and
answered with --cmd-result and a canned answer: configuration blocks are
kept by type (a set is returned by a later get; unset types give the type's
block of pattern bytes i*7+type), the user rights answer carries
--rights-count channel rights (n+1 each), custom commands echo "echo:" and
their data, version information is "SIMVER-0123456789"[:16], the upgrade id
0x7788, progress 42 and the transfer position 4096.

Alarms: each --alarm KIND,CHANNEL,TYPE,VALUE,TEXT (KIND 0x0503, 0x0504 or
0x0505; TEXT "*<n>" is n letters) is sent unasked once the client arms
(P5_GUARD), logged as "alarm sent 0x<kind>".
"""
import datetime
import json
import argparse
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

MAGIC = 0xFFFFEEEE
HEAD = struct.Struct("<IIHBBII")  # magic, total length, id, flags, result, trans id, reserved
assert HEAD.size == 20

# message ids
P0_HEARTBEAT = 0x0001
P1_VER_CONSULT_GET_TOKEN = 0x0101
P1_LOGIN = 0x0102
P2_REALPLAY_OPEN = 0x0201
P2_REALPLAY_CLOSE = 0x0202
P2_PTZ = 0x0203
P2_FORCE_I_FRAME = 0x0204
P2_EX_REALPLAY_OPEN = 0x0221
P2_CTRL_STREAM = 0x0223
P2_ONLY_I_FRAME = 0x0224
P2_GET_VIDEO_QUALITY_CAP = 0x0225
P2_GET_VIDEO_QUALITY_LEVEL = 0x0226
P2_SET_VIDEO_QUALITY_LEVEL = 0x0227
P4_TALK_START = 0x0401
P4_TALK_STOP = 0x0402
P5_GUARD = 0x0501
P5_UNGUARD = 0x0502
P5_UP_ALARM_INFO = 0x0503
P5_SEND_ALARM_INFO = 0x0504
P5_EX_SEND_ALARM_INFO = 0x0505
P9_MODIFY_USER_PWD = 0x0901
P9_GET_CONFIG = 0x0902
P9_SET_CONFIG = 0x0903
P9_GET_DEF_CONFIG = 0x0904
P9_IEC_IMP_CONFIG = 0x0905
P9_IEC_EXP_CONFIG = 0x0906
P9_COM_OPEN = 0x0921
P9_COM_CLOSE = 0x0922
P9_COM_SEND_DATA = 0x0923
P9_UNS_ADD_USER = 0x0931
P9_UNS_DEL_USER = 0x0932
P9_UNS_GET_USER_POP = 0x0933
P9_UNS_SET_USER_POP = 0x0934
PA_CUSTOM = 0x0A01
PB_RMY_QUERY_ABILITY = 0x0B01
PB_RMY_REBOOT = 0x0B02
PB_RMY_STOP = 0x0B03
PB_DUP_QUERY_DEV_VER_INFO = 0x0B21
PB_DUP_REQU_UPGRADE = 0x0B22
PB_DUP_QUERY_PROGRESS = 0x0B23
PB_DUP_QUERY_TRANS_POS = 0x0B24
PB_DUP_UPGRADE_DATA = 0x0B25
# Requests answered with the result byte alone (after the 20-byte head).
RESULT_ONLY = (P9_MODIFY_USER_PWD, P9_IEC_IMP_CONFIG, P9_COM_OPEN, P9_COM_CLOSE, P9_COM_SEND_DATA,
               P9_UNS_ADD_USER, P9_UNS_DEL_USER, P9_UNS_SET_USER_POP, PB_RMY_REBOOT, PB_RMY_STOP,
               PB_DUP_UPGRADE_DATA)
COMMANDS = RESULT_ONLY + (P9_GET_CONFIG, P9_SET_CONFIG, P9_GET_DEF_CONFIG, P9_IEC_EXP_CONFIG,
                          P9_UNS_GET_USER_POP, PA_CUSTOM, PB_RMY_QUERY_ABILITY,
                          PB_DUP_QUERY_DEV_VER_INFO, PB_DUP_REQU_UPGRADE, PB_DUP_QUERY_PROGRESS,
                          PB_DUP_QUERY_TRANS_POS)
# Configuration block sizes of the types that have one.
CFG_BLOCK = {5: 268, 6: 696, 7: 564, 40: 8, 50: 876}
P3_QUERY_FILE = 0x0301
P3_NSP_QUERY_FILE = 0x0302
P3_NSP_QUERY_FILE_RANGE = 0x0303
P3_DOWNLOAD_OPEN = 0x0311
P3_DOWNLOAD_CLOSE = 0x0312
P3_DOWNLOAD_GET = 0x0313
P3_DOWNLOAD_SEEK = 0x0314
P3_DOWNLOAD_ONLY_IFRAME = 0x0316
P3_DOWNLOAD_RECOVER_ALLFRAME = 0x0317
P3_DOWNLOAD_OPEN_BY_TIME = 0x0318
P3_DOWNLOAD_SEEK_BY_TIME = 0x0319
PE_VIDEO_FRAME = 0x0E01
PE_AUDIO_FRAME = 0x0E02

OUT_LOCK = threading.Lock()


def say(*parts):
    with OUT_LOCK:
        try:
            print(" ".join(str(p) for p in parts), flush=True)
        except (BrokenPipeError, ValueError):
            pass  # whoever read our output has gone; keep serving quietly


def head(msg_id, total, flags=0, result=0, trans=0):
    return HEAD.pack(MAGIC, total, msg_id, flags, result, trans, 0)


def message(msg_id, body, flags=0, result=0, trans=0):
    return head(msg_id, 20 + len(body), flags, result, trans) + body


def answer(req_id, trans, body, result=0):
    """An answer: the request's id, flags 1, the result byte, the request's
    transaction id echoed."""
    return message(req_id, body, flags=1, result=result, trans=trans)


def fixed_text(text, size):
    raw = text.encode("utf-8")[: size - 1]
    return raw + b"\0" * (size - len(raw))


def read_text(buf, off, size):
    field = buf[off:off + size]
    nul = field.find(b"\0")
    return (field if nul < 0 else field[:nul]).decode("utf-8", "replace")


def hash8(text):
    """The 8-character password hash: digest byte pairs summed mod 62 into
    0-9, A-Z, a-z."""
    d = hashlib.md5(text.encode("utf-8")).digest()
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    return "".join(alphabet[(d[2 * i] + d[2 * i + 1]) % 62] for i in range(8))


def login_digest(token, password):
    return hashlib.md5((token + ":" + password).encode("utf-8")).hexdigest()


# ----------------------------------------------------------------- media

def split_access_units(data):
    """Annex B bytes to a list of (access unit bytes, is_idr)."""
    starts = []
    i, n = 0, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0:
            if data[i + 2] == 1:
                starts.append((i, 3))
                i += 3
                continue
            if i + 4 <= n and data[i + 2] == 0 and data[i + 3] == 1:
                starts.append((i, 4))
                i += 4
                continue
        i += 1
    nals = []
    for k, (pos, sc) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else n
        nals.append((pos, end, data[pos + sc] & 0x1F if pos + sc < n else 0, pos + sc))
    units = []
    cur_start, cur_idr, cur_has_slice = None, False, False
    for pos, end, typ, hdr in nals:
        new_au = False
        if typ in (9, 7, 8, 6) and cur_has_slice:
            new_au = True
        elif typ in (1, 5):
            first_mb_zero = hdr + 1 < n and (data[hdr + 1] & 0x80) != 0
            if first_mb_zero and cur_has_slice:
                new_au = True
        if new_au:
            units.append((data[cur_start:pos], cur_idr))
            cur_start, cur_idr, cur_has_slice = None, False, False
        if cur_start is None:
            cur_start = pos
        if typ in (1, 5):
            cur_has_slice = True
            cur_idr = cur_idr or typ == 5
    if cur_start is not None:
        units.append((data[cur_start:], cur_idr))
    return units


def video_frame(au, is_idr, width, height, fps, param, stamp, codec=1):
    ftype = 1 if is_idr else 2
    a = (codec & 0xF) | (ftype << 4) | ((width & 0xFFF) << 8) | ((height & 0xFFF) << 20)
    b = (fps & 0x7F) | ((param & 0x7FFF) << 7)
    return message(PE_VIDEO_FRAME, struct.pack("<III", a, b, stamp & 0xFFFFFFFF) + au)


def audio_frame(payload, codec, rate, param_a, param_b, stamp, bits=16):
    a = (codec & 0xF) | ((rate & 0xFFFF) << 4) | ((bits & 0xFFF) << 20)
    b = (param_a & 0xFFFF) | ((param_b & 0x3) << 16)
    return message(PE_AUDIO_FRAME, struct.pack("<III", a, b, stamp & 0xFFFFFFFF) + payload)


# ----------------------------------------------------------------- recordings

TD = struct.Struct("<HHBBBBI")
assert TD.size == 12
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def td_pack(t):
    return TD.pack(t.year, t.month, t.day, t.hour, t.minute, t.second, 0)


def td_unpack(buf, off):
    y, mo, d, h, mi, sec, _ = TD.unpack_from(buf, off)
    try:
        return datetime.datetime(y, mo, d, h, mi, sec)
    except ValueError:
        say("bad TD field at %d: %d-%d-%d %d:%d:%d" % (off, y, mo, d, h, mi, sec))
        return None


class Recording:
    KEYS = {"name", "start", "end", "video", "audio", "file", "fps", "width", "height", "kind",
            "record_kind", "file_type", "channel", "stream"}

    def __init__(self, spec, no_rate):
        unknown = set(spec) - self.KEYS
        if unknown:
            raise SystemExit("catalog: unknown keys %s" % sorted(unknown))
        self.name = spec["name"]
        if len(self.name.encode("utf-8")) > 127:
            raise SystemExit("catalog: name %r longer than 127 bytes" % self.name)
        self.start = datetime.datetime.strptime(spec["start"], TIME_FORMAT)
        self.end = datetime.datetime.strptime(spec["end"], TIME_FORMAT)
        self.fps = int(spec.get("fps", 25))
        self.width = int(spec.get("width", 0))
        self.height = int(spec.get("height", 0))
        self.kind = int(spec.get("kind", 1))
        self.record_kind = int(spec.get("record_kind", 1))
        self.file_type = int(spec.get("file_type", 2))
        self.channel = int(spec.get("channel", 0))
        self.stream = int(spec.get("stream", 0))
        self.no_rate = no_rate
        with open(spec["video"], "rb") as f:
            self.units = split_access_units(f.read())
        self.audio = b""
        if spec.get("audio"):
            with open(spec["audio"], "rb") as f:
                self.audio = f.read()
        self.file = b""
        if spec.get("file"):
            with open(spec["file"], "rb") as f:
                self.file = f.read()
        if not self.units:
            raise SystemExit("catalog: %s has no video" % self.name)

    def length_ms(self):
        return len(self.units) * 1000 // max(self.fps, 1)

    def size_kb(self):
        size = len(self.file) if self.file else sum(len(u) for u, _ in self.units) + len(self.audio)
        return (size + 1023) // 1024

    def item(self):
        """The 220-byte file item."""
        b = bytearray(220)
        b[0:128] = fixed_text(self.name, 128)
        struct.pack_into("<III", b, 128, self.kind, self.record_kind, self.file_type)
        b[140:152] = td_pack(self.start)
        b[152:164] = td_pack(self.end)
        struct.pack_into("<IIII", b, 164, self.length_ms(), self.size_kb(), 1, 1 if self.audio else 0)
        struct.pack_into("<III", b, 184, 1, 0 if self.no_rate else self.fps, 0x155)
        struct.pack_into("<HH", b, 196, self.width, self.height)
        struct.pack_into("<IIIII", b, 200, 2, 0, 8000, 16, 1)
        return bytes(b)

    def nsp_item(self):
        """The 192-byte NSP file item."""
        b = bytearray(192)
        b[0:128] = fixed_text(self.name, 128)
        struct.pack_into("<HBBBB", b, 128, self.channel, self.stream, self.kind, self.record_kind, self.file_type)
        b[136:148] = td_pack(self.start)
        b[148:160] = td_pack(self.end)
        struct.pack_into("<II", b, 160, self.length_ms(), self.size_kb())
        struct.pack_into("<BBBB", b, 168, 1, 1 if self.audio else 0, 1, 0 if self.no_rate else self.fps)
        struct.pack_into("<IHHHHIHB", b, 172, 0x155, self.width, self.height, 2, 0, 8000, 16, 1)
        return bytes(b)

    def range_item(self):
        return struct.pack("<III", 7, self.record_kind, self.file_type) + td_pack(self.start) + td_pack(self.end)

    def idr_before(self, index):
        index = max(0, min(index, len(self.units) - 1))
        while index > 0 and not self.units[index][1]:
            index -= 1
        return index


class Transfer:
    """One open file on a file-transfer connection."""

    def __init__(self, rec, handle, frame, until=None):
        self.rec = rec
        self.handle = handle
        self.frame = frame      # next video frame
        self.byte = 0           # next file byte (--file-data)
        self.until = until      # by time: stop at this wall time
        self.iframe_step = None
        self.chunks = 0


def parse_alarm(spec):
    parts = spec.split(",", 4)
    if len(parts) != 5:
        raise SystemExit("--alarm %r: KIND,CHANNEL,TYPE,VALUE,TEXT expected" % spec)
    try:
        kind, ch, atype, value = (int(p, 0) for p in parts[:4])
    except ValueError:
        raise SystemExit("--alarm %r: numbers expected" % spec)
    if kind not in (P5_UP_ALARM_INFO, P5_SEND_ALARM_INFO, P5_EX_SEND_ALARM_INFO):
        raise SystemExit("--alarm %r: kind 0x0503, 0x0504 or 0x0505 expected" % spec)
    text = parts[4]
    if text.startswith("*"):
        try:
            text = "".join(chr(ord("a") + i % 26) for i in range(int(text[1:])))
        except ValueError:
            raise SystemExit("--alarm %r: *<count> expected" % spec)
    return kind, ch, atype, value, text


ALARM_TIME = datetime.datetime(2026, 12, 26, 10, 20, 30)


def alarm_message(kind, ch, atype, value, text):
    raw = text.encode("utf-8") + b"\0"
    td = td_pack(ALARM_TIME)
    if kind == P5_UP_ALARM_INFO:
        body = struct.pack("<II", ch, atype) + td + struct.pack("<I", value) + raw
    elif kind == P5_SEND_ALARM_INFO:
        body = struct.pack("<I", ch) + td + struct.pack("<I", atype) + raw
    else:
        body = fixed_text("src-%d" % ch, 32) + struct.pack("<I", ch) + td + struct.pack("<I", atype) + raw
    return message(kind, body)


def cfg_pattern(ctype, size):
    return bytes((i * 7 + ctype) & 0xFF for i in range(size))


# ----------------------------------------------------------------- device

class Device:
    def __init__(self, args):
        self.args = args
        self.units = []
        if args.video:
            with open(args.video, "rb") as f:
                self.units = split_access_units(f.read())
        self.audio = b""
        if args.audio:
            with open(args.audio, "rb") as f:
                self.audio = f.read()
        self.login_handle = random.randint(1, 0x7FFFFFFF)
        self.quality = 2
        self.catalog = []
        if args.catalog:
            with open(args.catalog) as f:
                specs = json.load(f)
            if not isinstance(specs, list):
                raise SystemExit("catalog: a list of recordings expected")
            self.catalog = sorted((Recording(sp, args.no_rate) for sp in specs), key=lambda r: r.start)
        if args.today_records:
            fps = max(args.fps, 1)
            seconds = max(1, (len(self.units) + fps - 1) // fps)
            day = datetime.datetime.combine(datetime.date.today(), datetime.time(8, 0, 0))
            for k in range(args.today_records):
                start = day + datetime.timedelta(hours=2 * k)
                end = start + datetime.timedelta(seconds=seconds)
                self.catalog.append(Recording({
                    "name": "ch0-%02d%02d.rec" % (start.hour, start.minute),
                    "start": start.strftime(TIME_FORMAT), "end": end.strftime(TIME_FORMAT),
                    "video": args.video, "fps": fps, "width": args.width, "height": args.height},
                    args.no_rate))
            self.catalog.sort(key=lambda r: r.start)
        self.next_handle = 0x100
        self.configs = {}
        self.cfg_lock = threading.Lock()
        self.alarms = [parse_alarm(spec) for spec in (args.alarm or [])]
        self.send_times = open(args.send_times, "a", buffering=1) if args.send_times else None
        self.send_times_lock = threading.Lock()

    def note_send(self, port, index):
        if self.send_times is None:
            return
        with self.send_times_lock:
            self.send_times.write("%d %d %d\n" % (port, index, time.monotonic_ns()))

    def find(self, name):
        return next((r for r in self.catalog if r.name == name), None)


class Connection(threading.Thread):
    def __init__(self, dev, sock, addr):
        super().__init__(daemon=True)
        self.dev = dev
        self.args = dev.args
        self.sock = sock
        self.addr = addr
        self.buf = b""
        self.token = "".join(random.choice("0123456789abcdef") for _ in range(32))
        self.version = int(self.args.version, 0)
        self.logged_in = False
        self.streaming = None
        self.send_lock = threading.Lock()
        self.talk_frames = 0
        self.talk_bytes = 0
        self.talk_out = None
        self.transfer = None
        self.sent_chunks = 0
        self.alive = True
        self.login_time = None

    def send(self, data):
        with self.send_lock:
            try:
                self.dev.hostile.sendall(self.sock, data)
                return True
            except OSError:
                self.alive = False
                return False

    def hostile_message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            units = self.dev.units or [(b"\x00\x00\x00\x01\x65" + bytes(200), True)]
            au, idr = units[n % len(units)]
            frame = video_frame(au, idr, self.args.width, self.args.height, self.args.fps, 0, n * 40)
            return frame[:4] + struct.pack("<I", self.dev.hostile.length("video", len(frame))) + frame[8:]
        if kind == "alarm":
            return alarm_message(P5_UP_ALARM_INFO, n % 4, 1, 1, "x" * 64)
        # An answer to a request never sent: an open answer with a made-up transaction.
        return answer(P2_REALPLAY_OPEN, 0x7000 + n, struct.pack("<II", self.dev.login_handle, n))

    def run(self):
        hostile = self.dev.hostile
        hostile.accepted(self.sock, "connection %d" % self.addr[1])
        try:
            while True:
                since = None if self.login_time is None else time.monotonic() - self.login_time
                if hostile.stop_reading(since):
                    say("hostile stops reading", self.addr[1])
                    hostile.hold(lambda: self.alive)
                    break
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
                while len(self.buf) >= 20:
                    magic, total = struct.unpack_from("<II", self.buf)
                    if magic != MAGIC or total < 20:
                        say("bad head from client, dropping buffer")
                        self.buf = b""
                        break
                    if len(self.buf) < total:
                        break
                    msg, self.buf = self.buf[:total], self.buf[total:]
                    self.handle(msg)
        except OSError:
            pass
        finally:
            self.alive = False
            self.streaming = None
            if self.talk_out:
                self.talk_out.close()
            say("connection closed", self.addr[1])
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, m):
        _, total, mid, flags, result, trans, _ = HEAD.unpack_from(m)
        a = self.args
        if a.silent:
            return
        if mid == P0_HEARTBEAT:
            if flags & 3 == 0:
                self.send(m[:10] + bytes([(m[10] & ~3) | 1]) + m[11:])
            return
        if mid == P1_VER_CONSULT_GET_TOKEN:
            count = struct.unpack_from("<H", m, 44)[0]
            offered = [struct.unpack_from("<H", m, 20 + 2 * i)[0] for i in range(min(count, 12))]
            say("version request offered=" + ",".join("0x%04x" % v for v in offered))
            body = bytearray(92)  # answer of 112 bytes
            struct.pack_into("<H", body, 46 - 20, self.version)
            body[48 - 20:48 - 20 + 60] = fixed_text(self.token, 60)
            body[108 - 20] = a.pwmode
            self.send(answer(mid, trans, bytes(body), result=a.version_result))
            return
        if mid == P1_LOGIN:
            user = read_text(m, 20, 32)
            digest = read_text(m, 52, 33)
            plain = login_digest(self.token, a.password)
            hashed = login_digest(self.token, hash8(a.password))
            empty = login_digest(self.token, "")
            if a.login_result:
                code = a.login_result
            elif user != a.user:
                code = 3
            elif digest == (hashed if a.pwmode == 1 else plain):
                code = 0
            elif digest == hashed and not a.strict:
                code = 0  # clients that always send the hashed form
            elif digest == empty and a.allow_empty:
                code = 0
            else:
                code = 4
            body = bytearray(528)  # answer of 548 bytes
            if code == 0:
                struct.pack_into("<I", body, 308 - 20, self.dev.login_handle)
                body[312 - 20:320 - 20] = fixed_text("ZV", 8)
                body[320 - 20:356 - 20] = fixed_text("SIM-DVR-%d" % a.channels, 36)
                body[513 - 20] = a.time_download
                body[514 - 20] = a.file_range
                self.logged_in = True
                self.login_time = time.monotonic()
            form = "hashed" if digest == hashed else "plain" if digest == plain else "empty" if digest == empty else "other"
            say("login %s user=%s version=0x%04x form=%s code=%d" % ("ok" if code == 0 else "refused", user, self.version, form, code))
            self.send(answer(mid, trans, bytes(body), result=code))
            if code == 0 and a.disconnect_after_login:
                self.sock.shutdown(socket.SHUT_RDWR)
            if code == 0:
                self.dev.hostile.logged_in(self.send, self.hostile_message, lambda: self.alive,
                                           kinds=("alarm", "answer"))
            return
        if mid in (P2_REALPLAY_OPEN, P2_EX_REALPLAY_OPEN):
            handle, ch, st = struct.unpack_from("<IHH", m, 20)
            conn_id = struct.unpack_from("<I", m, 28)[0] if mid == P2_EX_REALPLAY_OPEN else 0
            say("realplay open ch=%d stream=%d ext=%d conn=%d" % (ch, st, mid == P2_EX_REALPLAY_OPEN, conn_id))
            code = a.open_result
            if handle != self.dev.login_handle:
                code = code or 5
            if mid == P2_EX_REALPLAY_OPEN:
                self.send(answer(mid, trans, struct.pack("<IIII", handle, (st << 16) | ch, conn_id, 0x5000 + ch), result=code))
            else:
                self.send(answer(mid, trans, m[20:28], result=code))
            if code == 0:
                if self.login_time is None:
                    self.login_time = time.monotonic()  # a media link counts from its open
                if self.dev.hostile.on("flood", "video"):
                    self.dev.hostile.logged_in(self.send, self.hostile_message, lambda: self.alive,
                                               kinds=("video",))
                else:
                    self.start_stream(ch, st)
            return
        if mid == P2_REALPLAY_CLOSE:
            say("realplay close ch=%d stream=%d" % struct.unpack_from("<HH", m, 24))
            self.streaming = None
            return
        if mid == P2_PTZ:
            _, ch, cmd, p1, p2, p3 = struct.unpack_from("<IIIIII", m, 20)
            say("ptz ch=%d cmd=%d p=%d,%d,%d" % (ch, cmd, p1, p2, p3))
            self.send(answer(mid, trans, m[20:44]))
            return
        if mid == P2_FORCE_I_FRAME:
            say("force iframe ch=%d stream=%d" % (struct.unpack_from("<I", m, 24)[0], struct.unpack_from("<H", m, 28)[0]))
            self.force_idr = True
            return
        if mid == P2_GET_VIDEO_QUALITY_CAP:
            levels = [("high", 4096, 1920, 1080, 25, 1), ("mid", 2048, 1280, 720, 25, 2), ("low", 512, 640, 360, 15, 3)]
            body = bytearray(236)
            struct.pack_into("<HH", body, 4, *struct.unpack_from("<HH", m, 24))
            struct.pack_into("<I", body, 8, len(levels))
            for i, (name, rate, w, h, fps, q) in enumerate(levels):
                off = 12 + 28 * i
                body[off:off + 16] = fixed_text(name, 16)
                struct.pack_into("<IHHHH", body, off + 16, rate, w, h, fps, q)
            say("quality cap")
            self.send(answer(mid, trans, bytes(body)))
            return
        if mid == P2_GET_VIDEO_QUALITY_LEVEL:
            say("quality get")
            self.send(answer(mid, trans, m[20:28] + struct.pack("<I", self.dev.quality)))
            return
        if mid == P2_SET_VIDEO_QUALITY_LEVEL:
            self.dev.quality = struct.unpack_from("<I", m, 28)[0]
            say("quality set level=%d" % self.dev.quality)
            self.send(answer(mid, trans, m[20:32]))
            return
        if mid in (P2_CTRL_STREAM, P2_ONLY_I_FRAME):
            words = struct.unpack_from("<%dI" % ((total - 24) // 4), m, 24)
            say("%s words=%s" % ("ctrl stream" if mid == P2_CTRL_STREAM else "only iframe", ",".join(map(str, words))))
            self.send(answer(mid, trans, m[20:total]))
            return
        if mid == P4_TALK_START:
            if total < 28:
                say("BAD talk start length=%d" % total)
                return
            handle, ch = struct.unpack_from("<II", m, 20)
            say("talk start ch=%d handle_ok=%d" % (ch, handle == self.dev.login_handle))
            if a.talk_silent:
                return
            body = struct.pack("<IIIIII", self.dev.login_handle, ch, a.talk_codec, a.talk_param_a, 8000, 0)
            self.send(answer(mid, trans, body, result=a.talk_result))
            if a.talk_out and a.talk_result == 0:
                self.talk_out = open(a.talk_out, "ab")
            return
        if mid == PE_AUDIO_FRAME:
            if total < 32:
                say("BAD audio frame length=%d" % total)
                return
            wa, wb, stamp = struct.unpack_from("<III", m, 20)
            payload = m[32:]
            self.talk_frames += 1
            self.talk_bytes += len(payload)
            say("talk frame len=%d a=0x%x b=0x%x stamp=%d" % (len(payload), wa, wb, stamp))
            if self.talk_out:
                self.talk_out.write(payload)
                self.talk_out.flush()
            return
        if mid in (P5_GUARD, P5_UNGUARD):
            say("cmd 0x%04x len=%d hex=%s" % (mid, total, m.hex()))
            say("guard" if mid == P5_GUARD else "unguard")
            self.send(answer(mid, trans, m[20:24], result=a.cmd_result))
            if mid == P5_GUARD:
                for al in self.dev.alarms:
                    self.send(alarm_message(*al))
                    say("alarm sent 0x%04x" % al[0])
            return
        if mid in COMMANDS:
            self.command(m, mid, total, trans)
            return
        if P3_QUERY_FILE <= mid <= P3_DOWNLOAD_SEEK_BY_TIME:
            self.handle_file(m, mid, flags, trans)
            return
        say("unhandled message 0x%04x length=%d" % (mid, total))

    # ------------------------------------------------------------ commands

    def command(self, m, mid, total, trans):
        a = self.args
        r = a.cmd_result
        say("cmd 0x%04x len=%d hex=%s" % (mid, total, m.hex()))
        if mid in RESULT_ONLY:
            if mid == P9_IEC_IMP_CONFIG:
                with self.dev.cfg_lock:
                    self.dev.configs["file"] = m[28:]
            self.send(answer(mid, trans, b"", result=r))
            return
        if mid in (P9_GET_CONFIG, P9_SET_CONFIG):
            if total < 32:
                say("BAD config request length=%d" % total)
                return
            ctype = struct.unpack_from("<I", m, 24)[0]
            if mid == P9_SET_CONFIG:
                with self.dev.cfg_lock:
                    self.dev.configs[ctype] = m[32:]
                self.send(answer(mid, trans, b"", result=r))
                return
            with self.dev.cfg_lock:
                data = self.dev.configs.get(ctype)
            if data is None:
                data = cfg_pattern(ctype, CFG_BLOCK.get(ctype, 64))
            self.send(answer(mid, trans, m[20:32] + data, result=r))
            return
        if mid == P9_GET_DEF_CONFIG:
            ctype, ch = struct.unpack_from("<II", m, 24)
            self.send(answer(mid, trans, m[20:36] + b"default:" + cfg_pattern(ctype, 24), result=r))
            return
        if mid == P9_IEC_EXP_CONFIG:
            with self.dev.cfg_lock:
                data = self.dev.configs.get("file", b"exported configuration file")
            self.send(answer(mid, trans, m[20:28] + data, result=r))
            return
        if mid == P9_UNS_GET_USER_POP:
            n = a.rights_count
            body = m[20:56] + struct.pack("<II", 0x1F, n) + b"".join(struct.pack("<I", i + 1) for i in range(n))
            self.send(answer(mid, trans, body, result=r))
            return
        if mid == PA_CUSTOM:
            cmd, n = struct.unpack_from("<II", m, 20)
            if 28 + n != total:
                say("BAD custom length=%d n=%d" % (total, n))
            self.send(answer(mid, trans, m[20:28] + b"echo:" + m[28:28 + n], result=r))
            return
        if mid == PB_RMY_QUERY_ABILITY:
            atype = struct.unpack_from("<I", m, 24)[0]
            self.send(answer(mid, trans, m[20:32] + ("ability-%d" % atype).encode() + b"\0", result=r))
            return
        if mid == PB_DUP_QUERY_DEV_VER_INFO:
            self.send(answer(mid, trans, m[20:24] + b"SIMVER-0123456789"[:16] + bytes(8), result=r))
            return
        if mid == PB_DUP_REQU_UPGRADE:
            self.send(answer(mid, trans, m[20:32] + struct.pack("<I", 0x7788), result=r))
            return
        if mid in (PB_DUP_QUERY_PROGRESS, PB_DUP_QUERY_TRANS_POS):
            value = 42 if mid == PB_DUP_QUERY_PROGRESS else 4096
            self.send(answer(mid, trans, m[20:24] + struct.pack("<I", value), result=r))
            return

    # ------------------------------------------------------------ recordings

    def list_answer(self, mid, trans, fixed_body, items):
        body = fixed_body + b"".join(items)
        delta = self.args.list_delta
        if delta > 0:
            body += b"\0" * delta
        elif delta < 0:
            body = body[:delta]
        self.send(answer(mid, trans, body, result=self.args.query_result))

    def matching(self, start, end, kind=0, record_kind=0):
        out = []
        for r in self.dev.catalog:
            if start and r.end <= start or end and r.start >= end:
                continue
            if kind in (1, 2) and r.kind != kind:
                continue
            if record_kind in (1, 2, 3) and r.record_kind != record_kind:
                continue
            out.append(r)
        return out

    def handle_file(self, m, mid, flags, trans):
        a, dev = self.args, self.dev
        total = len(m)
        if mid == P3_QUERY_FILE:
            if total != 68:
                say("bad P3_QUERY_FILE length %d" % total)
                return
            handle, ch, kind, rk, ftype = struct.unpack_from("<IIIII", m, 20)
            start, end = td_unpack(m, 40), td_unpack(m, 52)
            found = self.matching(start, end, kind, rk)
            say("query file ch=%d kind=%d rec=%d type=%d start=%s end=%s count=%d"
                % (ch, kind, rk, ftype, start, end, len(found)))
            self.list_answer(mid, trans, m[20:64] + struct.pack("<I", len(found)), [r.item() for r in found])
            return
        if mid == P3_NSP_QUERY_FILE:
            if total != 88:
                say("bad P3_NSP_QUERY_FILE length %d" % total)
                return
            handle, ch, st, kind, rk = struct.unpack_from("<IIIII", m, 20)
            types = list(m[40:56])
            n = struct.unpack_from("<I", m, 56)[0]
            start, end = td_unpack(m, 60), td_unpack(m, 72)
            found = self.matching(start, end, kind, rk)
            say("nsp query file ch=%d stream=%d kind=%d rec=%d types=%s n=%d start=%s end=%s count=%d"
                % (ch, st, kind, rk, ",".join(map(str, types)), n, start, end, len(found)))
            self.list_answer(mid, trans, m[20:84] + struct.pack("<I", len(found)), [r.nsp_item() for r in found])
            return
        if mid == P3_NSP_QUERY_FILE_RANGE:
            if total != 84:
                say("bad P3_NSP_QUERY_FILE_RANGE length %d" % total)
                return
            handle, ch, st, rk = struct.unpack_from("<IIII", m, 20)
            types = list(m[36:52])
            n = struct.unpack_from("<I", m, 52)[0]
            start, end = td_unpack(m, 56), td_unpack(m, 68)
            found = self.matching(start, end, 0, rk)
            say("range query file ch=%d stream=%d rec=%d types=%s n=%d start=%s end=%s count=%d"
                % (ch, st, rk, ",".join(map(str, types)), n, start, end, len(found)))
            self.list_answer(mid, trans, m[20:80] + struct.pack("<I", len(found)), [r.range_item() for r in found])
            return
        if mid == P3_DOWNLOAD_OPEN:
            if total != 384:
                say("bad P3_DOWNLOAD_OPEN length %d" % total)
                return
            name = read_text(m, 24, 128)
            zero, offset = struct.unpack_from("<II", m, 152)
            rec = dev.find(name)
            say("open name=%s zero=%d offset=%d found=%d" % (name, zero, offset, rec is not None))
            if rec is None or a.open_result:
                self.send(answer(mid, trans, bytes(364), result=a.open_result or 13))
                return
            dev.next_handle += 1
            self.transfer = Transfer(rec, dev.next_handle, rec.idr_before(offset * rec.fps))
            body = bytearray(364)
            struct.pack_into("<I", body, 140, self.transfer.handle)
            body[144:364] = rec.item()
            self.send(answer(mid, trans, bytes(body)))
            return
        if mid == P3_DOWNLOAD_OPEN_BY_TIME:
            if total != 308:
                say("bad P3_DOWNLOAD_OPEN_BY_TIME length %d" % total)
                return
            _, ch, st = struct.unpack_from("<III", m, 20)
            n = struct.unpack_from("<I", m, 56)[0]
            start, end = td_unpack(m, 60), td_unpack(m, 72)
            rec = next((r for r in dev.catalog if start and r.end > start), None)
            say("open by time ch=%d stream=%d n=%d start=%s end=%s file=%s"
                % (ch, st, n, start, end, rec.name if rec else "-"))
            if rec is None or a.open_result:
                self.send(answer(mid, trans, bytes(288), result=a.open_result or 13))
                return
            dev.next_handle += 1
            first = max(0, int((start - rec.start).total_seconds())) * rec.fps
            self.transfer = Transfer(rec, dev.next_handle, rec.idr_before(first), end)
            body = bytearray(288)
            struct.pack_into("<I", body, 64, self.transfer.handle)
            body[68:288] = rec.item()
            self.send(answer(mid, trans, bytes(body)))
            return
        if mid == P3_DOWNLOAD_CLOSE:
            handle = struct.unpack_from("<I", m, 24)[0] if total >= 28 else -1
            say("close handle=%d flags=%d" % (handle, flags & 3))
            if self.transfer and self.transfer.handle == handle:
                self.transfer = None
            return
        if mid == P3_DOWNLOAD_GET:
            if total != 64:
                say("bad P3_DOWNLOAD_GET length %d" % total)
                return
            _, handle, seq = struct.unpack_from("<III", m, 20)
            say("get seq=%d handle=%d bytes=%d,%d" % (seq, handle, m[32], m[33]))
            t = self.transfer
            if t is None or t.handle != handle:
                say("get for handle %d not open" % handle)
                return
            self.send_chunks(t)
            return
        if mid == P3_DOWNLOAD_SEEK:
            handle, offset = struct.unpack_from("<II", m, 24)
            t = self.transfer
            say("seek handle=%d offset=%d" % (handle, offset))
            if t and t.handle == handle:
                t.frame = t.rec.idr_before(offset * t.rec.fps)
            self.send(answer(mid, trans, m[20:32]))
            return
        if mid == P3_DOWNLOAD_SEEK_BY_TIME:
            handle = struct.unpack_from("<I", m, 24)[0]
            target = td_unpack(m, 28)
            t = self.transfer
            say("seek by time handle=%d target=%s" % (handle, target))
            if t and t.handle == handle and target:
                rec = next((r for r in dev.catalog if r.end > target), t.rec)
                t.rec = rec
                t.frame = rec.idr_before(max(0, int((target - rec.start).total_seconds())) * rec.fps)
            self.send(answer(mid, trans, m[20:40]))
            return
        if mid == P3_DOWNLOAD_ONLY_IFRAME:
            handle, step = struct.unpack_from("<II", m, 24)
            say("iframe step=%d handle=%d" % (step, handle))
            if self.transfer:
                self.transfer.iframe_step = step
            body = bytearray(20)
            struct.pack_into("<IIIII", body, 0, handle, handle, step, a.gop_rate, a.gop_answer)
            self.send(answer(mid, trans, bytes(body)))
            return
        if mid == P3_DOWNLOAD_RECOVER_ALLFRAME:
            say("allframes handle=%d" % struct.unpack_from("<I", m, 24)[0])
            if self.transfer:
                self.transfer.iframe_step = None
            self.send(answer(mid, trans, m[20:28]))
            return
        say("unhandled file message 0x%04x length=%d" % (mid, total))

    def chunk(self, t, media, ftype, state, payload, when, position, byte_pos=0):
        b = bytearray(44)  # bytes 20-63 of the message
        b[14] = media
        b[15] = (ftype & 0xF) | ((state & 3) << 4)
        b[16] = 0  # codec: from the file item
        b[17] = 0 if (self.args.no_rate or not self.args.chunk_rate) else t.rec.fps
        struct.pack_into("<II", b, 20, byte_pos, position)
        b[28:40] = td_pack(when)
        return message(P3_DOWNLOAD_GET, bytes(b) + payload)

    def count_chunk(self):
        """False when the connection is to go now (fault switches)."""
        a = self.args
        self.sent_chunks += 1
        if a.drop_after_chunks and self.sent_chunks >= a.drop_after_chunks:
            say("dropping the connection after chunks=%d" % self.sent_chunks)
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        if a.close_after_chunks and self.sent_chunks >= a.close_after_chunks:
            say("closing the transfer after chunks=%d" % self.sent_chunks)
            body = struct.pack("<II", self.dev.login_handle, self.transfer.handle if self.transfer else 0)
            self.send(message(P3_DOWNLOAD_CLOSE, body))
            self.transfer = None
            return False
        return True

    def send_chunks(self, t):
        a = self.args
        rec = t.rec
        if a.file_data:
            data = rec.file
            for k in range(a.chunk_frames):
                piece = data[t.byte:t.byte + a.file_chunk]
                pos = t.byte
                t.byte += len(piece)
                end = t.byte >= len(data)
                state = 2 if end else (1 if k == a.chunk_frames - 1 else 0)
                if not self.send(self.chunk(t, 3, 0, state, piece, rec.start, pos, pos)):
                    return
                if not self.count_chunk():
                    return
                if end:
                    say("download done bytes=%d" % t.byte)
                    return
            return
        sent = 0
        audio_per_frame = 8000 // max(rec.fps, 1)
        while sent < a.chunk_frames:
            if t.frame >= len(rec.units):
                break
            idx = t.frame
            t.frame += 1
            au, idr = rec.units[idx]
            if t.iframe_step is not None:
                if not idr:
                    continue
            when = rec.start + datetime.timedelta(seconds=idx // max(rec.fps, 1))
            if t.until and when >= t.until:
                t.frame = len(rec.units)
                break
            last_of_file = t.frame >= len(rec.units)
            sent += 1
            state = 2 if last_of_file else (1 if sent == a.chunk_frames else 0)
            pos_ms = idx * 1000 // max(rec.fps, 1)
            if rec.audio:
                piece = rec.audio[idx * audio_per_frame:(idx + 1) * audio_per_frame]
                if piece and not self.send(self.chunk(t, 2, 0, 0, piece, when, pos_ms)):
                    return
            if not self.send(self.chunk(t, 1, 1 if idr else 2, state, au, when, pos_ms)):
                return
            if not self.count_chunk():
                return
            if t.iframe_step:
                # Skip whole groups: step groups after each sent I-frame.
                skipped = 0
                while t.frame < len(rec.units) and skipped < t.iframe_step:
                    t.frame += 1
                    if t.frame < len(rec.units) and rec.units[t.frame][1]:
                        skipped += 1
        if t.frame >= len(rec.units) and sent == 0:
            # Nothing left: say so with an empty end-of-file chunk.
            self.send(self.chunk(t, 1, 2, 2, b"", rec.end, rec.length_ms()))
        if t.frame >= len(rec.units):
            say("file done name=%s" % rec.name)

    def start_stream(self, ch, st):
        token = object()
        self.streaming = token
        self.force_idr = False
        threading.Thread(target=self.stream, args=(token, ch, st), daemon=True).start()

    def stream(self, token, ch, st):
        a, dev = self.args, self.dev
        units = dev.units
        if not units:
            return
        # Begin in the middle of a group of pictures, so that the first
        # frames the client sees are P-frames.
        first_idr = next((i for i, (_, idr) in enumerate(units) if idr), 0)
        order = list(range(first_idr + 1, len(units))) if a.start_on_p else []
        order = order[: a.start_on_p] + list(range(first_idr, len(units)))
        period = 1.0 / max(a.fps, 1)
        audio_step = 0
        sent = 0
        stamp = 0
        next_t = time.monotonic()
        loops = 0
        while self.streaming is token:
            for idx in order:
                if self.streaming is not token:
                    return
                au, idr = units[idx]
                if a.garbage_every and sent and sent % a.garbage_every == 0:
                    self.send(b"\x13\x37" * 11)
                frame = video_frame(au, idr, a.width, a.height, a.fps, a.video_param, stamp)
                if dev.hostile.on("huge-length", "video"):
                    frame = frame[:4] + struct.pack("<I", dev.hostile.length("video", len(frame))) + frame[8:]
                if a.wrong_length_at and sent == a.wrong_length_at:
                    frame = frame[:4] + struct.pack("<I", 10) + frame[8:]
                sent_ns = time.monotonic_ns()
                dev.note_send(self.addr[1], idx)
                if not self.send(frame):
                    return
                if a.log_sends:
                    say("sent video stamp=%d mono_ns=%d" % (stamp & 0xFFFFFFFF, sent_ns))
                sent += 1
                if a.audio and dev.audio:
                    chunk = a.audio_chunk
                    piece = dev.audio[audio_step:audio_step + chunk]
                    if len(piece) == chunk:
                        self.send(audio_frame(piece, a.audio_codec, 8000, a.audio_param_a, 1, stamp))
                        audio_step += chunk
                stamp += int(1000 / max(a.fps, 1))
                if a.frames and sent >= a.frames:
                    say("stream done frames=%d" % sent)
                    if a.disconnect_at_end:
                        self.sock.shutdown(socket.SHUT_RDWR)
                    self.streaming = None
                    return
                if a.silence_after and sent >= a.silence_after:
                    say("stream silent after frames=%d" % sent)
                    self.streaming = None
                    return
                next_t += period
                delay = next_t - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            loops += 1
            order = list(range(first_idr, len(units)))
            if not a.loop:
                say("stream done frames=%d" % sent)
                return


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import peerlib

    p = peerlib.parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=34567)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--netns", default=None, help="enter /run/netns/NAME first")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--version", default="0x0103", help="protocol version the device answers")
    p.add_argument("--pwmode", type=int, default=0, help="password mode: 1 expects the 8-character hash")
    p.add_argument("--strict", action="store_true", help="accept only the form the password mode asks for")
    p.add_argument("--allow-empty", action="store_true", help="also accept the empty password")
    p.add_argument("--version-result", type=int, default=0)
    p.add_argument("--login-result", type=int, default=0, help="force this login result code")
    p.add_argument("--open-result", type=int, default=0)
    p.add_argument("--channels", type=int, default=4)
    p.add_argument("--video", help="H.264 Annex B file streamed on realplay")
    p.add_argument("--width", type=int, default=0)
    p.add_argument("--height", type=int, default=0)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--video-param", type=int, default=0)
    p.add_argument("--start-on-p", type=int, default=0, help="send this many P-frames before the first I-frame")
    p.add_argument("--frames", type=int, default=0, help="stop after this many video frames (0: no limit)")
    p.add_argument("--loop", action="store_true", help="repeat the clip")
    p.add_argument("--log-sends", action="store_true",
                   help="log every video frame's stamp and CLOCK_MONOTONIC time just before it is written")
    p.add_argument("--audio", help="audio bytes sent beside the video, already coded")
    p.add_argument("--audio-codec", type=int, default=2, choices=[1, 2, 3, 4],
                   help="1 raw, 2 A-law, 3 u-law, 4 IMA ADPCM")
    p.add_argument("--audio-chunk", type=int, default=320)
    p.add_argument("--audio-param-a", type=int, default=0)
    p.add_argument("--talk-codec", type=int, default=2)
    p.add_argument("--talk-out", help="file that receives the talk audio payloads")
    p.add_argument("--talk-result", type=int, default=0, help="result byte of the talk start answer")
    p.add_argument("--talk-silent", action="store_true", help="never answer talk start")
    p.add_argument("--talk-param-a", type=int, default=0)
    p.add_argument("--cmd-result", type=int, default=0, help="result byte of command answers")
    p.add_argument("--rights-count", type=int, default=4, help="channel rights in the rights answer")
    p.add_argument("--alarm", action="append", help="KIND,CHANNEL,TYPE,VALUE,TEXT sent on guard")
    p.add_argument("--silent", action="store_true", help="read but never answer")
    p.add_argument("--silence-after", type=int, default=0, help="go quiet after this many video frames")
    p.add_argument("--garbage-every", type=int, default=0, help="garbage bytes before every n-th frame")
    p.add_argument("--wrong-length-at", type=int, default=0, help="corrupt the length of this frame")
    p.add_argument("--disconnect-at-end", action="store_true")
    p.add_argument("--disconnect-after-login", action="store_true")
    p.add_argument("--catalog", help="JSON list of recordings served to file queries and transfers")
    p.add_argument("--today-records", type=int, default=0,
                   help="recordings of the --video clip for today, one every two hours from 08:00")
    p.add_argument("--time-download", type=int, default=1, choices=[0, 1],
                   help="login flag: the device opens time ranges")
    p.add_argument("--file-range", type=int, default=1, choices=[0, 1],
                   help="login flag: the device answers file range queries")
    p.add_argument("--query-result", type=int, default=0, help="result byte of the file query answers")
    p.add_argument("--list-delta", type=int, default=0,
                   help="make file list answers this many bytes longer (or shorter)")
    p.add_argument("--chunk-frames", type=int, default=50, help="video frames (or file pieces) per get")
    p.add_argument("--chunk-rate", type=int, default=1, choices=[0, 1],
                   help="1: chunks carry the frame rate, 0: they leave it to the file item")
    p.add_argument("--no-rate", action="store_true", help="no frame rate in chunks nor file items")
    p.add_argument("--file-data", action="store_true", help="transfers send the recording's file bytes")
    p.add_argument("--file-chunk", type=int, default=32768)
    p.add_argument("--gop-rate", type=int, default=25, help="frame rate of the I-frame answer")
    p.add_argument("--gop-answer", type=int, default=50, help="frames per group of the I-frame answer")
    p.add_argument("--close-after-chunks", type=int, default=0, help="the device closes the transfer")
    p.add_argument("--drop-after-chunks", type=int, default=0, help="the connection drops")
    p.add_argument("--send-times", help="file that receives a line per live video frame sent")
    import hostile
    hostile.add_option(p)
    args = p.parse_args()
    try:
        int(args.version, 0)
    except ValueError:
        p.error("--version %r is not a number" % args.version)
    for name in ("video", "audio", "catalog"):
        path = getattr(args, name)
        if path and not os.path.isfile(path):
            p.error("--%s %s: no such file" % (name, path))

    if not 0 <= args.today_records <= 8:
        p.error("--today-records must be 0 to 8")
    if args.today_records and not args.video:
        p.error("--today-records needs --video")
    if args.talk_codec not in (1, 2, 3, 4):
        p.error("--talk-codec must be 1, 2, 3 or 4")
    if not 0 <= args.rights_count <= 1000:
        p.error("--rights-count out of range")
    for spec in args.alarm or []:
        try:
            parse_alarm(spec)
        except SystemExit as e:
            p.error(str(e))
    # An exception in a connection or stream thread ends the device loudly.
    if args.netns:
        peerlib.enter_netns(args.netns)
    misbehave = hostile.Hostile(args.hostile, p.error,
                                kinds={"flood": ("video", "alarm", "answer"), "huge-length": ("video",),
                                       "unasked": ("alarm", "answer")})
    peerlib.fail_loudly()
    dev = Device(args)
    dev.hostile = misbehave
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])
    try:
        while True:
            s, addr = srv.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            say("connection from", addr[1])
            Connection(dev, s, addr).start()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
