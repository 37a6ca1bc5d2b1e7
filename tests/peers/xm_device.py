#!/usr/bin/env python3
"""An XM device: answers the login (with the 8-character password digest),
keep-alives, the live claim on a media connection and the monitor
start/stop requests, and streams live media made from Annex-B H.264 or
H.265 and A-law audio.

Every packet is built here by hand from the XM layout tables: a 20-byte
head (flag 0xFF, version, reserved u16, session id u32, sequence u32, total
packets, current packet, message id u16, body length u32) and a JSON body
that ends "\\n\\0" as devices send it, or media frames: 00 00 01 and a type
byte, 0xFC I-frame (16-byte header), 0xFD P-frame (8), 0xFA audio (8),
0xF9 information frame (8: an information kind byte, a reserved byte and a
u16 length, as the audio frame's).

Usage (standalone):
  xm_device.py --port 34567 --user admin --password 123456 \\
      --video clip.h264 --codec h264 --width 640 --height 480 --fps 25 \\
      --audio tone.al --cut random --seed 7

  xm_device.py --wrap-only out.xm --video clip.h265 --codec h265 ...
      writes the live packets (message 1412) that would go on a media
      connection to out.xm and exits.

It prints "PORT <n>" once it listens, then one event line per request, e.g.
"login ok user=admin", "login refused ret=203", "claim ch=0 stream=Main",
"monitor start ch=0 stream=Main", "stream end video=50 audio=50",
"keepalive echo session=0x1234 sid=0x00001234 ret=100".

It also keeps a PTZ log ("ptz cmd=DirectionLeft ch=0 preset=65535 step=4
tour=0"), answers the alarm subscription and then pushes the alarms given
with --alarm EVENT:STATUS:CHANNEL ("alarm pushed ... gbk=<hex>" names the
GBK bytes of the text a client shows for it), logs serial-port requests and
data ("serial data hex=..."), serves talk (it keeps the A-law it receives
in --talk-out), lists the recordings given with --record EVENT:PATH (Annex-B
H.264 made by ffmpeg, each 10 s from 2026-12-26 10:00:00 on) to file
searches, plays them back on a claimed media connection (1422 packets, then
one with the end flag) with pause, continue and locate, and sends them for
download (1426 packets, the end flag on the last).

Configuration: a JSON store per item name, seeded with objects as the
devices write them ("Recievers" spelled so), answers item reads (1042 ->
1043), item writes (1040 -> 1041: the object is replaced; "config stored
NAME" lists the keys that changed and "BAD config lost NAME keys=..." any
key the write dropped), system information (1020: "WifiAP", "StorageInfo"),
channel titles (1048, 1046), time query and setting (1452, 1450) and disk
format (1460). --mute-config answers none of them ("config muted ...").

--loop sends the clip again and again on a live media connection.
--hostile (tests/peers/hostile.py) misbehaves on command: flood:kind=video
(1412 media packets of the clip at full rate on a media connection once the
monitor starts there) or kind=answer (file-search answers 1441 on the
command connection once logged in), unasked:kind=answer (the same answer
unasked), huge-length:kind=video (every 1412 head announces a body far
beyond what follows), noread (the command connection stops reading after
the login), split and reconnect. Not with --raw, --synthetic or
--wrap-only.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

HEAD = struct.Struct("<BBHIIBBHI")
assert HEAD.size == 20

LOGIN_REQ, LOGIN_RSP = 1000, 1001
KEEPALIVE_REQ, KEEPALIVE_RSP = 1006, 1007
MONITOR_REQ, MONITOR_RSP, MONITOR_DATA = 1410, 1411, 1412
MONITOR_CLAIM, MONITOR_CLAIM_RSP = 1413, 1414
PTZ_REQ, PTZ_RSP = 1400, 1401
PLAY_REQ, PLAY_RSP, PLAY_DATA, PLAY_CLAIM, PLAY_CLAIM_RSP, DOWNLOAD_DATA = 1420, 1421, 1422, 1424, 1425, 1426
TALK_REQ, TALK_RSP, TALK_CU_PU, TALK_PU_CU, TALK_CLAIM, TALK_CLAIM_RSP = 1430, 1431, 1432, 1433, 1434, 1435
FILESEARCH_REQ, FILESEARCH_RSP = 1440, 1441
GUARD_REQ, GUARD_RSP, UNGUARD_REQ, UNGUARD_RSP, ALARM_REQ = 1500, 1501, 1502, 1503, 1504
CONFIG_SET, CONFIG_SET_RSP = 1040, 1041
CONFIG_GET, CONFIG_GET_RSP, SYSINFO_REQ, SYSINFO_RSP = 1042, 1043, 1020, 1021
TITLE_SET, TITLE_SET_RSP, TITLE_GET, TITLE_GET_RSP = 1046, 1047, 1048, 1049
TIME_SET, TIME_SET_RSP, TIME_QUERY, TIME_QUERY_RSP = 1450, 1451, 1452, 1453
DISK_REQ, DISK_RSP = 1460, 1461
CONFIG_IDS = (CONFIG_SET, CONFIG_GET, SYSINFO_REQ, TITLE_SET, TITLE_GET, TIME_SET, TIME_QUERY, DISK_REQ)
RS485_WRITE_REQ, RS485_WRITE_RSP, TRANS_REQ, TRANS_RSP = 1576, 1577, 1578, 1579

# The alarm texts a client shows, from the XM alarm tables (event, status).
ALARM_TEXT = {"VideoMotion": "移动侦测报警", "VideoBlind": "视频遮挡报警", "VideoLoss": "视频丢失报警",
              "LocalIO": "探头报警"}
ALARM_STATUS_TEXT = {"Start": "开始", "Stop": "停止"}
RECORD_BEGIN = (2026, 12, 26, 10, 0, 0)

OUT_LOCK = threading.Lock()


def say(*parts):
    with OUT_LOCK:
        try:
            print(" ".join(str(p) for p in parts), flush=True)
        except (BrokenPipeError, ValueError):
            pass


def xm_digest(password):
    """The 8-character password hash: (d[2i] + d[2i+1]) % 62 onto 0-9A-Za-z."""
    d = hashlib.md5(password.encode("utf-8")).digest()
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    return "".join(alphabet[(d[2 * i] + d[2 * i + 1]) % 62] for i in range(8))


def packet(msg_id, body, session=0):
    return HEAD.pack(0xFF, 1, 0, session, 0, 0, 0, msg_id, len(body)) + body


def false_head(nxt, session):
    """A head that passes a resynchronising scan's bounds (a media id, a body
    below 1 MiB) but whose packet would end inside nxt, the packet sent right
    behind it, on a byte that begins no packet (past nxt's first 8 bytes)."""
    reach = min(len(nxt) - 1, 25)
    while reach > 9 and nxt[reach] == 0xFF:
        reach -= 1
    return HEAD.pack(0xFF, 1, 0, session, 0, 0, 0, MONITOR_DATA, reach)


def json_body(obj):
    return json.dumps(obj).encode("utf-8") + b"\n\0"


# ---------------------------------------------------------------- media


def split_nals(data):
    """Start offsets of the NAL units (at their start codes) of an Annex-B stream."""
    starts = []
    i, n = 0, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            s = i - 1 if i > 0 and data[i - 1] == 0 else i
            starts.append((s, i + 3))
            i += 3
        else:
            i += 1
    return starts


def access_units(data, codec):
    """The stream cut into access units (concatenated they give it back) and
    whether each is a random-access picture."""
    nals = split_nals(data)
    if not nals:
        return []
    units, cur_start, cur_vcl, cur_key = [], 0, False, False
    for k, (s, p) in enumerate(nals):
        if p >= len(data):
            continue
        if codec == "h264":
            t = data[p] & 0x1F
            vcl = 1 <= t <= 5
            first = vcl and p + 1 < len(data) and (data[p + 1] & 0x80) != 0
            key = t == 5
            starter = t in (6, 7, 8, 9)
        else:
            t = (data[p] >> 1) & 0x3F
            vcl = t < 32
            first = vcl and p + 2 < len(data) and (data[p + 2] & 0x80) != 0
            key = 16 <= t <= 21
            starter = 32 <= t <= 40
        if cur_vcl and (starter or first) and s > cur_start:
            units.append((data[cur_start:s], cur_key))
            cur_start, cur_vcl, cur_key = s, False, False
        if k == 0:
            cur_start = 0
        cur_vcl = cur_vcl or vcl
        cur_key = cur_key or key
    units.append((data[cur_start:], cur_key))
    return units


def pack_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


class MediaSource:
    """The XM frame stream of one live view: video frames with audio chunks
    interleaved by time."""

    def __init__(self, args):
        self.args = args
        self.frames = []  # (kind, bytes) kind: "I", "P", "A", "N" (information)
        video = open(args.video, "rb").read() if args.video else b""
        audio = open(args.audio, "rb").read() if args.audio else b""
        units = access_units(video, args.codec) if video else []
        if args.frames:
            units = units[: args.frames]
        chunks = [audio[i:i + args.audio_chunk] for i in range(0, len(audio), args.audio_chunk)]
        codec_byte = args.h265_byte if args.codec == "h265" else 0x02
        fps = max(1, args.fps)
        a = 0
        for i, (au, key) in enumerate(units):
            if key:
                sec = i // fps
                ts = pack_time(2026, 12, 26, 10, 20 + (sec // 60) % 40, sec % 60)
                head = bytes([0, 0, 1, 0xFC, codec_byte, fps & 0x1F, (args.width // 8) & 0xFF,
                              (args.height // 8) & 0xFF]) + struct.pack("<II", ts, len(au))
                self.frames.append(("I", head + au))
            else:
                self.frames.append(("P", bytes([0, 0, 1, 0xFD]) + struct.pack("<I", len(au)) + au))
            if args.info_every and (i + 1) % args.info_every == 0:
                # an information frame whose payload also holds a start code
                body = (b"\x00\x00\x01\xfc" + bytes(range(256)) * 4)[:args.info_len]
                self.frames.append(("N", bytes([0, 0, 1, 0xF9, 0x01, 0x00]) + struct.pack("<H", len(body)) + body))
            # audio up to the time of the next video frame
            while a < len(chunks) and a * args.audio_chunk * fps <= (i + 1) * 8000 - 1:
                c = chunks[a]
                self.frames.append(("A", bytes([0, 0, 1, 0xFA, 0x0E, 0x02]) + struct.pack("<H", len(c)) + c))
                a += 1
        if not units:
            for c in chunks:
                self.frames.append(("A", bytes([0, 0, 1, 0xFA, 0x0E, 0x02]) + struct.pack("<H", len(c)) + c))

    def packets(self, session, rng):
        """(packet bytes, video frames completed by it) in order."""
        args = self.args
        if args.cut == "frame":
            done = 0
            for kind, f in self.frames:
                done += kind in ("I", "P")
                yield packet(MONITOR_DATA, f, session), (kind in ("I", "P"))
            return
        stream = b"".join(f for _, f in self.frames)
        # where each video frame ends in the stream
        ends, pos = [], 0
        for kind, f in self.frames:
            pos += len(f)
            if kind in ("I", "P"):
                ends.append(pos)
        pos, e = 0, 0
        fixed = int(args.cut) if args.cut.isdigit() else 0
        while pos < len(stream):
            n = fixed if fixed else rng.randint(1, args.max_body)
            body = stream[pos:pos + n]
            pos += len(body)
            k = 0
            while e < len(ends) and ends[e] <= pos:
                e += 1
                k += 1
            yield packet(MONITOR_DATA, body, session), k


# ---------------------------------------------------------------- device


def _sections(first="1 00:00:00-24:00:00"):
    return [[first if d == 0 and k == 0 else "0 00:00:00-24:00:00" for k in range(6)] for d in range(7)]


def _attr(x):
    return {"BackColor": "0x00000000", "EncodeBlend": True, "FrontColor": "0xF0FFFFFF", "PreviewBlend": True,
            "RelativePos": [x, 100, 0, 0]}


def _format(comp, res, brc, rate):
    return {"AudioEnable": False, "Video": {"BitRate": rate, "BitRateControl": brc, "Compression": comp, "FPS": 25,
                                            "GOP": 2, "Quality": 4, "Resolution": res}, "VideoEnable": True}


def seed_store(channels):
    """Configuration items as XM devices write them."""
    st = {
        "NetWork.NetCommon": {"DeviceID": "", "GateWay": "0x0101A8C0", "HostIP": "0x0A01A8C0", "HostName": "LocalHost",
                              "HttpPort": 80, "MAC": "00:12:31:aa:bb:cc", "MaxBps": 0, "MonMode": "TCP",
                              "SSLPort": 8443, "Submask": "0x00FFFFFF", "TCPMaxConn": 10, "TCPPort": 34567,
                              "TransferPlan": "Quality", "UDPPort": 34568, "UseHSDownLoad": False},
        "NetWork.NetDHCP": [{"Enable": True, "Interface": "eth0"}, {"Enable": False, "Interface": "eth1"},
                            {"Enable": False, "Interface": "eth2"}, {"Enable": False, "Interface": "bond0"}],
        "NetWork.Wifi": {"Auth": "WPA2PSK", "Channel": 6, "Enable": True, "EncrypType": "AES",
                         "GateWay": "0x0101A8C0", "HostIP": "0x1401A8C0", "KeyType": 1, "Keys": "k3y",
                         "NetType": "Infra", "SSID": "office", "Submask": "0x00FFFFFF"},
        "NetWork.NetEmail": {"Enable": True, "MailServer": {"Address": "0x00000000", "Anonymity": False,
                                                            "Name": "smtp.example.org", "Password": "s3cret",
                                                            "Port": 25, "UserName": "cam"},
                             "Recievers": ["ops@example.org", "", "", "", ""],
                             "Schedule": ["1 00:00:00-24:00:00", "0 08:00:00-18:00:00"],
                             "SendAddr": "cam@example.org", "Title": "Alarm", "UseSSL": False},
        "Simplify.Encode": [{"ExtraFormat": _format("H.264", "CIF", "VBR", 256),
                             "MainFormat": _format("H.264", "D1", "CBR", 1024)} for _ in range(channels)],
        "AVEnc.VideoWidget": [{"ChannelTitle": {"Name": "CAM%02d" % (c + 1), "SerialNo": ""},
                               "ChannelTitleAttribute": _attr(7000), "Covers": [_attr(10 * j) for j in range(8)],
                               "CoversNum": 0, "TimeTitleAttribute": _attr(0)} for c in range(channels)],
    }
    for c in range(channels):
        st["Detect.MotionDetect.[%d]" % c] = {
            "Enable": True, "Level": 3, "Region": ["0x00000F00" if i == 2 else "0x00000000" for i in range(32)],
            "EventHandler": {"AlarmInfo": "", "AlarmOutEnable": False, "AlarmOutLatch": 10,
                             "AlarmOutMask": "0x00000000", "BeepEnable": False, "EventLatch": 1, "LogEnable": False,
                             "MailEnable": False, "MatrixEnable": False, "MessageEnable": False,
                             "RecordEnable": True, "RecordLatch": 30, "RecordMask": "0x00000001",
                             "SnapEnable": False, "TimeSection": _sections(), "TipEnable": False,
                             "TourEnable": False}}
        st["Alarm.LocalAlarm.[%d]" % c] = {
            "Enable": False, "SensorType": "NO",
            "EventHandler": {"AlarmOutEnable": True, "AlarmOutLatch": 5, "BeepEnable": True, "EventLatch": 1,
                             "RecordEnable": False, "RecordLatch": 10, "SnapEnable": True,
                             "TimeSection": _sections(), "VoiceEnable": False}}
        st["Camera.Param.[%d]" % c] = {"AeSensitivity": 4, "ApertureMode": "0x00000001", "BLCMode": "0x00000000",
                                       "DayNightColor": "0x00000000", "PictureFlip": "0x00000000",
                                       "PictureMirror": "0x00000000"}
    sysinfo = {
        "WifiAP": {"Numbers": 2, "WifiAP": [
            {"Auth": "WPA2PSK", "Channel": 11, "EncrypType": "AES", "NetType": "Infra", "RSSI": "-40", "SSID": "guest"},
            {"Auth": "WPAPSK", "Channel": 1, "EncrypType": "TKIP", "NetType": "Adhoc", "RSSI": "-70", "SSID": "lab"}]},
        "StorageInfo": [{"PartNumber": 2, "Partition": [
            {"LogicSerialNo": 0, "RemainSpace": "0x00001000", "TotalSpace": "0x0001D1C0"},
            {"LogicSerialNo": 1, "RemainSpace": "0x00000010", "TotalSpace": "0x00000400"}], "PlysicalNo": 0}],
    }
    return st, sysinfo


def changed_keys(old, new, path=""):
    """Leaf paths whose value changed, and paths the new object lacks."""
    changed, lost = [], []
    if isinstance(old, dict) and isinstance(new, dict):
        for k, v in old.items():
            if k not in new:
                lost.append(path + "/" + k)
            else:
                c, l = changed_keys(v, new[k], path + "/" + k)
                changed += c
                lost += l
    elif isinstance(old, list) and isinstance(new, list):
        for i, v in enumerate(old):
            if i >= len(new):
                lost.append("%s[%d]" % (path, i))
            else:
                c, l = changed_keys(v, new[i], "%s[%d]" % (path, i))
                changed += c
                lost += l
    elif old != new:
        changed.append(path)
    return changed, lost


class Device:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.sessions = {}  # sid text -> session id
        self.next_session = args.session
        self.media = {}  # (channel, stream) -> Connection
        self.source = None
        self.live = None  # (session, the live packets of the clip)
        self.playback = {}  # device file name -> claimed Connection
        self.records = []  # dicts: name, event, begin, end, frames, length
        for k, spec in enumerate(args.record or []):
            event, path = spec.split(":", 1)
            data = open(path, "rb").read()
            sub = argparse.Namespace(**vars(args))
            sub.video, sub.audio, sub.frames, sub.codec = path, None, 0, "h264"
            frames = MediaSource(sub).frames
            n_video = sum(1 for kind, _ in frames if kind in ("I", "P"))
            secs = max(1, n_video // max(1, args.fps))
            b = time.mktime(RECORD_BEGIN + (0, 0, -1)) + 600 * k
            self.records.append({"name": "/idea0/rec%d_%s.h264" % (k, event), "event": event, "begin": b,
                                 "end": b + secs, "frames": frames, "length": (len(data) + 1023) // 1024})
        self.talk_out = open(args.talk_out, "wb") if args.talk_out else None
        self.talk_lock = threading.Lock()
        self.store, self.sysinfo = seed_store(args.channels)
        self.titles = ["CAM%02d" % (c + 1) for c in range(args.channels)]
        self.clock = "2026-12-26 10:00:00"

    def get_source(self):
        with self.lock:
            if self.source is None:
                self.source = MediaSource(self.args)
            return self.source

    def live_packets(self, session):
        """The live packets of the clip for a session, made once."""
        src = self.get_source()
        with self.lock:
            if self.live is None or self.live[0] != session:
                self.live = (session, [pkt for pkt, _ in src.packets(session, random.Random(self.args.seed))])
            return self.live[1]


class Connection(threading.Thread):
    def __init__(self, dev, sock, name):
        super().__init__(daemon=True)
        self.dev, self.sock, self.name = dev, sock, name
        self.args = dev.args
        self.wlock = threading.Lock()
        self.sid = None
        self.session = 0
        self.claim = None
        self.streaming = None
        self.last_head_ch = 0
        self.play = None  # (record, mode) on a claimed playback connection
        self.paused = threading.Event()
        self.paused.set()  # set: may send
        self.alive = True
        self.logged_at = None  # monotonic time of a good login

    def send(self, data):
        with self.wlock:
            try:
                self.dev.hostile.sendall(self.sock, data)
                return True
            except OSError:
                return False

    def hostile_message(self, kind, n):
        """The n-th message of a kind the hostile kit sends on its own."""
        if kind == "video":
            packets = self.dev.live_packets(self.session)
            return packets[n % len(packets)]
        t = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.mktime(RECORD_BEGIN + (0, 0, -1)) + n))
        return packet(FILESEARCH_RSP, json_body({
            "Name": "OPFileQuery", "Ret": 100, "SessionID": self.sid,
            "OPFileQuery": [{"BeginTime": t, "DiskNo": 0, "EndTime": t, "FileLength": "0x00000001",
                             "FileName": "/idea0/hostile%d.h264" % n, "SerialNo": 0}]}), self.session)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError:
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def run(self):
        try:
            while True:
                since = None if self.logged_at is None else time.monotonic() - self.logged_at
                if self.dev.hostile.stop_reading(since):
                    say("hostile stops reading")
                    self.dev.hostile.hold(lambda: self.alive)
                    break
                h = self.recv_exact(20)
                if h is None:
                    break
                flag, ver, _res, session, _seq, _tot, _cur, msg_id, blen = HEAD.unpack(h)
                if flag != 0xFF:
                    say("BAD head flag 0x%02x, closing" % flag)
                    break
                if blen > 65536:
                    say("BAD body length %d, closing" % blen)
                    break
                body = self.recv_exact(blen) if blen else b""
                if body is None:
                    break
                self.last_head_ch = _tot
                self.handle(ver, session, msg_id, body)
        finally:
            self.alive = False
            self.stop_stream()
            try:
                self.sock.close()
            except OSError:
                pass
            with self.dev.lock:
                for k, v in list(self.dev.media.items()):
                    if v is self:
                        del self.dev.media[k]

    def parse(self, msg_id, body):
        if b"\0" in body:
            say("BAD message %d: the body holds a NUL" % msg_id)
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            say("BAD message %d: JSON does not parse: %s" % (msg_id, e))
            return None

    def handle(self, ver, session, msg_id, body):
        args = self.args
        if msg_id == LOGIN_REQ:
            req = self.parse(msg_id, body)
            if req is None:
                return
            if session != 0 or ver != 1:
                say("BAD login head session=%d version=%d" % (session, ver))
            if args.no_answer:
                say("login ignored")
                return
            ok = (req.get("EncryptType") == "MD5" and req.get("LoginType") == "DVRIP-Web"
                  and req.get("UserName") == args.user and req.get("PassWord") == xm_digest(args.password))
            ret = args.login_ret if args.login_ret else (100 if ok else 203)
            if ret != 100:
                say("login refused ret=%d user=%s" % (ret, req.get("UserName")))
                self.send(packet(LOGIN_RSP, json_body({"Ret": ret, "SessionID": "0x00000000"})))
                return
            with self.dev.lock:
                sess = self.dev.next_session
                self.dev.next_session += 1
                sid = "0x%08X" % sess
                self.dev.sessions[sid] = sess
            self.sid, self.session = sid, sess
            say("login ok user=%s sid=%s" % (req.get("UserName"), sid))
            self.send(packet(LOGIN_RSP, json_body({
                "AliveInterval": 21, "ChannelNum": args.channels, "DeviceType ": "DVR",
                "ExtraChannel": 0, "Ret": 100, "SessionID": sid}), sess))
            if args.device_keepalive is not None:
                self.send(packet(KEEPALIVE_REQ, json_body({"Name": "KeepAlive", "SessionID": sid}),
                                 args.device_keepalive))
            if self.logged_at is None:
                self.logged_at = time.monotonic()
                self.dev.hostile.logged_in(self.send, self.hostile_message, lambda: self.alive, kinds=("answer",))
            return
        if msg_id == KEEPALIVE_REQ:
            req = self.parse(msg_id, body)
            if req is None:
                return
            good = req.get("SessionID") == self.sid and session == self.session and req.get("Name") == "KeepAlive"
            say("keepalive from client sid=%s %s" % (req.get("SessionID"), "ok" if good else "BAD"))
            self.send(packet(KEEPALIVE_RSP, json_body({"Name": "KeepAlive", "Ret": 100, "SessionID": self.sid}),
                             self.session))
            return
        if msg_id == KEEPALIVE_RSP:
            req = self.parse(msg_id, body)
            if req is None:
                return
            say("keepalive echo session=0x%x sid=%s ret=%s" % (session, req.get("SessionID"), req.get("Ret")))
            return
        if msg_id == MONITOR_CLAIM:
            req = self.parse(msg_id, body)
            if req is None:
                return
            sid = req.get("SessionID")
            with self.dev.lock:
                known = self.dev.sessions.get(sid)
            op = req.get("OPMonitor", {})
            par = op.get("Parameter", {})
            ch, stream = par.get("Channel"), par.get("StreamType")
            ret = 100
            if known is None or known != session or op.get("Action") != "Claim":
                say("BAD claim sid=%s session=0x%x: not bound to a login" % (sid, session))
                ret = 103
            elif args.claim_ret:
                ret = args.claim_ret
            if ret == 100:
                self.claim = (ch, stream)
                self.session = known
                with self.dev.lock:
                    self.dev.media[(ch, stream)] = self
                say("claim ch=%s stream=%s" % (ch, stream))
            else:
                say("claim refused ret=%d" % ret)
            self.send(packet(MONITOR_CLAIM_RSP, json_body({"Name": "OPMonitor", "Ret": ret, "SessionID": sid}),
                             session))
            return
        if msg_id == MONITOR_REQ:
            req = self.parse(msg_id, body)
            if req is None:
                return
            op = req.get("OPMonitor", {})
            par = op.get("Parameter", {})
            key = (par.get("Channel"), par.get("StreamType"))
            action = op.get("Action")
            if req.get("SessionID") != self.sid:
                say("BAD monitor request sid=%s" % req.get("SessionID"))
            say("monitor %s ch=%s stream=%s" % (str(action).lower(), key[0], key[1]))
            self.send(packet(MONITOR_RSP, json_body({"Name": "OPMonitor", "Ret": 100, "SessionID": self.sid}),
                             self.session))
            with self.dev.lock:
                media = self.dev.media.get(key)
            if media is None:
                if action == "Start":
                    say("BAD monitor start without a claimed connection")
                return
            if action == "Start":
                media.start_stream()
            elif action == "Stop":
                media.stop_stream()
            return
        if self.handle_more(ver, session, msg_id, body):
            return
        say("message %d not served (%d bytes)" % (msg_id, len(body)))

    def answer(self, msg_id, name, ret=100, extra=None):
        obj = {"Name": name, "Ret": ret, "SessionID": self.sid or "0x%08X" % self.session}
        if extra:
            obj.update(extra)
        self.send(packet(msg_id, json_body(obj), self.session))

    def handle_more(self, ver, session, msg_id, body):
        args = self.args
        dev = self.dev
        if msg_id == RS485_WRITE_REQ:
            if ver != 0 or session != self.session:
                say("BAD serial data head version=%d session=0x%x" % (ver, session))
            say("serial data hex=%s" % body.hex())
            self.send(packet(RS485_WRITE_RSP, b"", self.session))
            return True
        if msg_id == TALK_CU_PU:
            # 00 00 01 FA, codec, rate, u16 n, then n A-law bytes
            if len(body) < 8 or body[:4] != b"\0\0\1\xfa" or struct.unpack("<H", body[6:8])[0] != len(body) - 8:
                say("BAD talk frame of %d bytes" % len(body))
                return True
            if body[4] != 0x0E or body[5] != 0x02 or ver != 0:
                say("BAD talk frame codec=0x%02x rate=0x%02x version=%d" % (body[4], body[5], ver))
            if dev.talk_out:
                with dev.talk_lock:
                    dev.talk_out.write(body[8:])
                    dev.talk_out.flush()
            self.talk_bytes = getattr(self, "talk_bytes", 0) + len(body) - 8
            return True
        req = self.parse(msg_id, body)
        if req is None:
            return True
        if msg_id == PTZ_REQ:
            op = req.get("OPPTZControl", {})
            par = op.get("Parameter", {})
            say("ptz cmd=%s ch=%s preset=%s step=%s tour=%s" % (op.get("Command"), par.get("Channel"),
                                                              par.get("Preset"), par.get("Step"), par.get("Tour")))
            self.answer(PTZ_RSP, "OPPTZControl")
            return True
        if msg_id in (GUARD_REQ, UNGUARD_REQ):
            start = msg_id == GUARD_REQ
            say("guard %s sid=%s" % ("start" if start else "stop", req.get("SessionID")))
            self.send(packet(GUARD_RSP if start else UNGUARD_RSP,
                             json_body({"Ret": 100, "SessionID": self.sid}), self.session))
            if start:
                for spec in args.alarm or []:
                    event, status, ch = spec.split(":")
                    self.send(packet(ALARM_REQ, json_body({
                        "AlarmInfo": {"Channel": int(ch), "Event": event, "StartTime": "2026-12-26 10:20:30",
                                      "Status": status}, "Name": "AlarmInfo", "SessionID": self.sid}),
                        self.session))
                    text = ALARM_TEXT.get(event, "设备故障报警") + ALARM_STATUS_TEXT.get(status, "")
                    say("alarm pushed event=%s status=%s ch=%s gbk=%s" % (event, status, ch,
                                                                          text.encode("gbk").hex()))
            return True
        if msg_id == TRANS_REQ:
            op = req.get("OPTrans", {})
            say("serial %s port=%s" % (str(op.get("Action")).lower(), op.get("CommName")))
            self.answer(TRANS_RSP, "OPTrans")
            return True
        if msg_id in CONFIG_IDS and args.mute_config:
            say("config muted message=%d" % msg_id)
            return True
        if msg_id == CONFIG_SET and str(req.get("Name", "")).startswith("Uart."):
            name = req.get("Name", "")
            item = req.get(name, {})
            attr = item.get("Attribute", []) if isinstance(item, dict) else []
            say("config set %s attribute=%s" % (name, ",".join(str(a) for a in attr)))
            self.answer(CONFIG_SET_RSP, name)
            return True
        if msg_id in CONFIG_IDS:
            return self.handle_config(msg_id, req)
        if msg_id == TALK_CLAIM:
            op = req.get("OPTalk", {})
            fmt = op.get("AudioFormat", {})
            ok = op.get("Action") == "Claim" and fmt.get("EncodeType") == "G711_ALAW" and fmt.get("SampleRate") == 8000
            say("talk claim %s" % ("ok" if ok else "BAD"))
            with dev.lock:
                self.session = dev.sessions.get(req.get("SessionID"), session)
            self.sid = req.get("SessionID")
            with dev.lock:
                if not hasattr(dev, "talkers"):
                    dev.talkers = []
                dev.talkers.append(self)
            self.answer(TALK_CLAIM_RSP, "OPTalk", 100 if ok else 103)
            return True
        if msg_id == TALK_REQ:
            action = req.get("OPTalk", {}).get("Action")
            say("talk %s" % str(action).lower())
            self.answer(TALK_RSP, "OPTalk")
            if action == "Start":
                # the device's own voice: one A-law frame of silence
                frame = bytes([0, 0, 1, 0xFA, 0x0E, 0x02]) + struct.pack("<H", 160) + b"\xd5" * 160
                with dev.lock:
                    talkers = [c for c in dev.talkers] if hasattr(dev, "talkers") else []
                for c in talkers:
                    c.send(packet(TALK_PU_CU, frame, c.session))
            return True
        if msg_id == FILESEARCH_REQ:
            q = req.get("OPFileQuery", {})
            say("file search ch=%s event=%s type=%s begin=%s end=%s" % (q.get("Channel"), q.get("Event"),
                                                                         q.get("Type"), q.get("BeginTime"),
                                                                         q.get("EndTime")))
            if args.mute_search:
                say("file search ignored")
                return True
            files = []
            for r in dev.records:
                if q.get("Event") not in ("*", r["event"]) or q.get("Type") != "h264":
                    continue
                files.append({"BeginTime": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(r["begin"])),
                              "DiskNo": 0, "EndTime": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(r["end"])),
                              "FileLength": "0x%08X" % r["length"], "FileName": r["name"], "SerialNo": 0})
            say("file search answer files=%d" % len(files))
            obj = {"Name": "OPFileQuery", "Ret": 100, "SessionID": self.sid}
            if files:
                obj["OPFileQuery"] = files
            self.send(packet(FILESEARCH_RSP, json_body(obj), self.session))
            return True
        if msg_id == PLAY_CLAIM:
            op = req.get("OPPlayBack", {})
            par = op.get("Parameter", {})
            name = par.get("FileName")
            rec = next((r for r in dev.records if r["name"] == name), None)
            with dev.lock:
                self.session = dev.sessions.get(req.get("SessionID"), session)
            self.sid = req.get("SessionID")
            if rec is None or op.get("Action") != "Claim":
                say("BAD playback claim file=%s" % name)
                self.answer(PLAY_CLAIM_RSP, "OPPlayBack", 119)
                return True
            self.play = rec
            with dev.lock:
                dev.playback[name] = self
            say("playback claim file=%s mode=%s start=%s end=%s" % (name, par.get("PlayMode"), op.get("StartTime"),
                                                                   op.get("EndTime")))
            self.answer(PLAY_CLAIM_RSP, "OPPlayBack")
            return True
        if msg_id == PLAY_REQ:
            op = req.get("OPPlayBack", {})
            par = op.get("Parameter", {})
            action = op.get("Action")
            name = par.get("FileName")
            say("playback %s file=%s ch=%d start=%s" % (str(action).lower(), name, self.last_head_ch,
                                                        op.get("StartTime")))
            self.answer(PLAY_RSP, "OPPlayBack")
            with dev.lock:
                conn = dev.playback.get(name)
            if conn is None:
                say("BAD playback request without a claimed connection")
                return True
            if action in ("Start", "DownloadStart"):
                conn.start_play(action == "DownloadStart")
            elif action == "Pause":
                conn.paused.clear()
            elif action == "Continue":
                conn.paused.set()
            elif action == "Stop":
                conn.stop_stream()
            return True
        return False

    def handle_config(self, msg_id, req):
        dev = self.dev
        if req.get("SessionID") != self.sid:
            say("BAD config message %d session %r" % (msg_id, req.get("SessionID")))
        name = req.get("Name", "")
        if msg_id == CONFIG_GET:
            with dev.lock:
                obj = dev.store.get(name)
            if obj is None:
                say("config get %s unknown" % name)
                self.answer(CONFIG_GET_RSP, name, ret=607)
            else:
                say("config get %s" % name)
                self.answer(CONFIG_GET_RSP, name, extra={name: obj})
            return True
        if msg_id == CONFIG_SET:
            if "Ret" in req:
                say("BAD config set %s carries Ret" % name)
            if name not in req:
                say("BAD config set %s without its object" % name)
                self.answer(CONFIG_SET_RSP, name, ret=607)
                return True
            with dev.lock:
                old = dev.store.get(name)
                if old is None:
                    say("BAD config set of unknown item %s" % name)
                else:
                    changed, lost = changed_keys(old, req[name])
                    if lost:
                        say("BAD config lost %s keys=%s" % (name, ",".join(lost)))
                    say("config stored %s changed=%s" % (name, ",".join(changed) or "-"))
                dev.store[name] = req[name]
            self.answer(CONFIG_SET_RSP, name)
            return True
        if msg_id == SYSINFO_REQ:
            obj = dev.sysinfo.get(name)
            say("sysinfo %s" % name)
            self.answer(SYSINFO_RSP, name, ret=100 if obj is not None else 607,
                        extra={name: obj} if obj is not None else None)
            return True
        if msg_id == TITLE_GET:
            say("titles get")
            with dev.lock:
                titles = list(dev.titles)
            self.answer(TITLE_GET_RSP, "ChannelTitle", extra={"ChannelTitle": titles})
            return True
        if msg_id == TITLE_SET:
            titles = req.get("ChannelTitle")
            if not isinstance(titles, list) or not all(isinstance(t, str) for t in titles):
                say("BAD titles set %r" % (titles,))
                self.answer(TITLE_SET_RSP, "ChannelTitle", ret=607)
                return True
            with dev.lock:
                dev.titles = titles
            say("titles set %s" % json.dumps(titles, ensure_ascii=False))
            self.answer(TITLE_SET_RSP, "ChannelTitle")
            return True
        if msg_id == TIME_QUERY:
            say("time query")
            self.send(packet(TIME_QUERY_RSP, json_body({"Name": "OPTimeQuery", "OPTimeQuery": dev.clock, "Ret": 100,
                                                        "SessionID": self.sid}), self.session))
            return True
        if msg_id == TIME_SET:
            t = req.get("OPTimeSetting", "")
            ok = isinstance(t, str) and len(t) == 19
            if ok:
                dev.clock = t
            say("time set %s" % t if ok else "BAD time set %r" % (t,))
            self.send(packet(TIME_SET_RSP, json_body({"Name": "OPTimeSetting", "Ret": 100 if ok else 607,
                                                      "SessionID": self.sid}), self.session))
            return True
        if msg_id == DISK_REQ:
            op = req.get("OPStorageManager", {})
            serial = op.get("SerialNo")
            known = any(p["LogicSerialNo"] == serial for p in dev.sysinfo["StorageInfo"][0]["Partition"])
            say("disk format serial=%s %s" % (serial, "ok" if known else "unknown"))
            self.send(packet(DISK_RSP, json_body({"Name": "OPStorageManager", "Ret": 100 if known else 607,
                                                  "SessionID": self.sid}), self.session))
            return True
        return False

    def start_play(self, download):
        if self.streaming is not None:
            return
        stop = threading.Event()
        t = threading.Thread(target=self.play_file, args=(stop, download), daemon=True)
        self.streaming = (t, stop)
        t.start()

    def play_file(self, stop, download):
        msg = DOWNLOAD_DATA if download else PLAY_DATA
        frames = self.play["frames"]
        stream = b"".join(f for _, f in frames)
        step = self.args.max_body
        sent = 0
        for off in range(0, len(stream), step):
            while not self.paused.wait(0.05):
                if stop.is_set():
                    return
            if stop.is_set():
                return
            last = download and off + step >= len(stream)
            if not self.send(HEAD.pack(0xFF, 1, 0, self.session, 0, 0, 1 if last else 0, msg,
                                       len(stream[off:off + step])) + stream[off:off + step]):
                return
            sent += 1
            if self.args.play_pace:
                time.sleep(self.args.play_pace / 1000.0)
        if not download:
            self.send(HEAD.pack(0xFF, 1, 0, self.session, 0, 0, 1, msg, 0))
        say("%s end file=%s packets=%d bytes=%d" % ("download" if download else "playback", self.play["name"],
                                                   sent, len(stream)))

    def start_stream(self):
        if self.streaming is not None:
            return
        stop = threading.Event()
        t = threading.Thread(target=self.stream, args=(stop,), daemon=True)
        self.streaming = (t, stop)
        t.start()
        self.dev.hostile.logged_in(self.send, self.hostile_message, lambda: self.alive and not stop.is_set(),
                                   kinds=("video",))

    def stop_stream(self):
        s = self.streaming
        if s is not None and threading.current_thread() is not s[0]:
            s[1].set()

    def stream(self, stop):
        if self.args.synthetic:
            self.stream_synthetic(stop)
            return
        args = self.args
        src = self.dev.get_source()
        rng = random.Random(args.seed)
        video = audio = 0
        garbage_rng = random.Random(args.seed + 1)
        if args.oversize:
            # a head whose body could never arrive
            self.send(HEAD.pack(0xFF, 1, 0, self.session, 0, 0, 0, MONITOR_DATA, 0xFFFFFFF0))
            say("sent oversized head")
        t0 = time.monotonic()
        rounds = 0
        sent = 0
        while not stop.is_set():
            for pkt, k in src.packets(self.session, rng):
                if stop.is_set():
                    break
                sent += 1
                if args.garbage and sent % args.garbage_every == 0:
                    junk = bytes(garbage_rng.randrange(0, 0xFF) for _ in range(args.garbage))
                    if args.false_heads:
                        # with the packet's first bytes: the read ends between the false
                        # head and the end it declares (the pause makes it a read of its own)
                        junk += false_head(pkt, self.session) + pkt[:8]
                        pkt = pkt[8:]
                    self.send(junk)
                    if args.false_heads:
                        time.sleep(0.02)
                if self.dev.hostile.on("huge-length", "video"):
                    pkt = pkt[:16] + struct.pack("<I", self.dev.hostile.length("video", len(pkt) - 20)) + pkt[20:]
                if not self.send(pkt):
                    say("stream end video=%d (peer gone)" % video)
                    return
                video += k
                if args.disconnect_after and video >= args.disconnect_after:
                    say("media closed after video=%d" % video)
                    try:
                        self.sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                if args.pace and k:
                    due = t0 + video / float(max(1, args.fps))
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            rounds += 1
            if not args.loop:
                break
        audio = sum(1 for kind, _ in src.frames if kind == "A") * max(1, rounds)
        say("stream end video=%d audio=%d" % (video, audio))
        if args.disconnect_at_end:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


    def stream_synthetic(self, stop):
        """Frames of the given bit rate in real time, cut into packets of
        --max-body bytes; each payload begins with the send time (u64
        nanoseconds of the monotonic clock) for latency measurements."""
        args = self.args
        fps, gop = max(1, args.fps), max(1, args.gop)
        avg = args.synthetic / 8.0 / fps
        p_size = int(avg * gop / (gop + 3))
        i_size = 4 * p_size
        filler = b"\x5a" * i_size
        codec_byte = args.h265_byte if args.codec == "h265" else 0x02
        t0 = time.monotonic()
        n = 0
        while not stop.is_set():
            if args.seconds and n >= args.seconds * fps:
                break
            due = t0 + n / float(fps)
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            size = i_size if n % gop == 0 else p_size
            payload = struct.pack("<Q", time.monotonic_ns()) + filler[: size - 8]
            if n % gop == 0:
                head = bytes([0, 0, 1, 0xFC, codec_byte, fps & 0x1F, (args.width // 8) & 0xFF,
                              (args.height // 8) & 0xFF]) + struct.pack("<II", 0, len(payload))
            else:
                head = bytes([0, 0, 1, 0xFD]) + struct.pack("<I", len(payload))
            frame = head + payload
            step = args.max_body
            ok = True
            for off in range(0, len(frame), step):
                if not self.send(packet(MONITOR_DATA, frame[off:off + step], self.session)):
                    ok = False
                    break
            if not ok:
                break
            n += 1
        say("stream end video=%d" % n)
        if args.raw or args.disconnect_at_end:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=34567)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--session", type=lambda s: int(s, 0), default=0x1A, help="first session id handed out")
    p.add_argument("--channels", type=int, default=4)
    p.add_argument("--login-ret", type=int, default=0, help="answer every login with this Ret")
    p.add_argument("--claim-ret", type=int, default=0, help="answer every claim with this Ret")
    p.add_argument("--no-answer", action="store_true", help="never answer the login")
    p.add_argument("--device-keepalive", type=lambda s: int(s, 0), default=None,
                   help="after login send a keep-alive with this session id in its head")
    p.add_argument("--video", help="Annex-B file streamed on monitor start")
    p.add_argument("--codec", choices=("h264", "h265"), default="h264")
    p.add_argument("--h265-byte", type=lambda s: int(s, 0), default=0x03, help="codec byte of H.265 I-frames")
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=480)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--frames", type=int, default=0, help="only this many video frames (0: all)")
    p.add_argument("--audio", help="A-law bytes interleaved with the video")
    p.add_argument("--audio-chunk", type=int, default=320)
    p.add_argument("--cut", default="frame", help="frame: one frame per packet; random; or a fixed size")
    p.add_argument("--max-body", type=int, default=8192, help="largest random packet body")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--garbage", type=int, default=0, help="garbage bytes (never 0xFF) before media packets")
    p.add_argument("--garbage-every", type=int, default=3, help="before every n-th media packet")
    p.add_argument("--false-heads", action="store_true",
                   help="each garbage run ends in a head whose packet would end inside the next packet")
    p.add_argument("--info-every", type=int, default=0, help="an 0xF9 information frame after every n-th video frame")
    p.add_argument("--info-len", type=int, default=40, help="payload bytes of each information frame")
    p.add_argument("--oversize", action="store_true", help="an impossible head before the media")
    p.add_argument("--disconnect-after", type=int, default=0, help="drop the media connection mid-stream")
    p.add_argument("--disconnect-at-end", action="store_true")
    p.add_argument("--loop", action="store_true")
    p.add_argument("--pace", action="store_true", help="send video in real time at --fps")
    p.add_argument("--wrap-only", metavar="OUT", help="write the live packets to OUT and exit")
    p.add_argument("--synthetic", type=int, default=0, help="stream made-up frames of this many bits/s")
    p.add_argument("--gop", type=int, default=25, help="synthetic: frames from one I-frame to the next")
    p.add_argument("--seconds", type=float, default=0, help="synthetic: stop after this long (0: never)")
    p.add_argument("--raw", action="store_true", help="synthetic: stream at once on every connection, no login")
    p.add_argument("--alarm", action="append", help="EVENT:STATUS:CHANNEL pushed after the subscription")
    p.add_argument("--talk-out", help="keep the talk A-law received here")
    p.add_argument("--record", action="append", help="EVENT:PATH, a recording listed to file searches")
    p.add_argument("--mute-search", action="store_true", help="never answer a file search")
    p.add_argument("--play-pace", type=float, default=0, help="ms between playback packets")
    p.add_argument("--mute-config", action="store_true", help="never answer a configuration request")
    hostile.add_option(p)
    args = p.parse_args()
    for spec in args.alarm or []:
        parts = spec.split(":")
        if len(parts) != 3 or not parts[2].isdigit():
            p.error("--alarm wants EVENT:STATUS:CHANNEL")
    for spec in args.record or []:
        ev, _, path = spec.partition(":")
        if ev not in ("R", "M", "H", "A") or not os.path.isfile(path):
            p.error("--record wants R|M|H|A:PATH of an existing file")
    if args.cut not in ("frame", "random") and not args.cut.isdigit():
        p.error("--cut must be frame, random or a size")
    for f in (args.video, args.audio):
        if f is not None and not os.path.isfile(f):
            p.error("no such file: %s" % f)
    if args.raw and not args.synthetic:
        p.error("--raw needs --synthetic")
    if args.garbage_every < 1 or args.garbage < 0:
        p.error("bad --garbage or --garbage-every")
    if args.false_heads and not args.garbage:
        p.error("--false-heads needs --garbage")
    if args.info_every < 0 or not 0 <= args.info_len <= 65535:
        p.error("bad --info-every or --info-len")
    if args.max_body < 1 or args.audio_chunk < 1 or args.audio_chunk > 65535:
        p.error("bad --max-body or --audio-chunk")
    if (args.width // 8) > 255 or (args.height // 8) > 255:
        p.error("width and height must be below 2048")
    if args.loop and (not args.video or args.disconnect_at_end or args.frames or args.synthetic):
        p.error("--loop needs --video, and no --disconnect-at-end, --frames or --synthetic")
    misbehave = hostile.Hostile(args.hostile, p.error, kinds={"flood": ("video", "answer"),
                                                             "huge-length": ("video",), "unasked": ("answer",)})
    if misbehave and (args.raw or args.synthetic or args.wrap_only):
        p.error("--hostile does not go with --raw, --synthetic or --wrap-only")
    misbehave.refuse_against(p.error, video=bool(args.video))
    if misbehave.on("huge-length") and args.oversize:
        p.error("--hostile huge-length and --oversize exclude each other")

    if args.wrap_only:
        src = MediaSource(args)
        rng = random.Random(args.seed)
        n = 0
        with open(args.wrap_only, "wb") as f:
            for pkt, _ in src.packets(args.session, rng):
                f.write(pkt)
                n += 1
        v = sum(1 for k, _ in src.frames if k in ("I", "P"))
        i = sum(1 for k, _ in src.frames if k == "I")
        a = sum(1 for k, _ in src.frames if k == "A")
        info = sum(1 for k, _ in src.frames if k == "N")
        say("wrapped packets=%d video=%d iframes=%d audio=%d" % (n, v, i, a) + (" info=%d" % info if info else ""))
        return

    dev = Device(args)
    dev.hostile = misbehave
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(64)
    say("PORT %d" % srv.getsockname()[1])
    try:
        while True:
            s, addr = srv.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            dev.hostile.accepted(s, "%s:%d" % addr)
            c = Connection(dev, s, addr)
            c.start()
            if args.raw:
                c.start_stream()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
