#!/usr/bin/env python3
"""LAN device simulator: answers the LAN search of both message families.

First family (magic 0x1FAC07FF, UDP 28450): answers search requests with
version 1, 2 or 3 records and their adapters, answers and sends ECHO,
emits traced log lines, and answers the transaction requests (types 7, 8, 9,
12-16) with a chosen result, body, delay or silence. Second family (magic
0xAB8C02FF, UDP 28460): answers its search, emits traced log lines and
reports parameter requests. One process can play many devices (keys).

Every datagram is built here with struct from the layout tables, never with
the library's own code. Python 3 standard library only.

Run: lan_device.py [--netns NAME] --device ver=2,name=cam1 --device ver=3,filter=shop
Prints "PORT <first-family port> <second-family port>" when ready, then one
line per event (SEARCH, ECHO, TRACE, TRANS, ...), for tests to wait on; an
answer held back (--trans-delay, --vdc-delay) prints "DELAYED sent=<bytes>
<addr> <port>" once it is sent, and the echo of an ECHO request it sent
itself (--ping-echo, --ping-every-search, --ping-after) "ECHOBACK <addr>
flag=.. same=..".
"""

import ctypes
import json
import os
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

MAGIC1 = 0x1FAC07FF
MAGIC2 = 0xAB8C02FF
CLONE_NEWNET = 0x40000000

T_ECHO, T_SEARCH, T_RSP1, T_RSP2, T_RSP3 = 1, 10, 11, 18, 19
T_TRACE, T_LOG = 23, 24
TRANS_TYPES = {7: 200, 8: 164, 9: 68, 12: 60, 13: 80, 14: 172, 15: 76, 16: 38}
S_SEARCH, S_RSP, S_TRACE, S_LOG, S_PARAM = 2, 3, 10, 11, 12


def out(*words):
    print(" ".join(str(w) for w in words), flush=True)


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        sys.exit("setns %s: %s" % (name, os.strerror(err)))
    os.close(fd)


text = peerlib.fixed
ctext = peerlib.ctext
ip_host = peerlib.ip_to_u32  # dotted text to the host-order number carried on the wire
host_ip = peerlib.u32_to_ip


def mac_bytes(m):
    return bytes(int(x, 16) for x in m.replace(":", "-").split("-"))


def mac_text(b):
    return "-".join("%02X" % x for x in b)


def head1(mtype, flag, trans, result, body_len):
    return struct.pack("<IHBBII", MAGIC1, 16 + body_len, mtype, flag, trans, result)


def head2(mtype, flag, trans, body_len):
    return struct.pack("<IHBBII", MAGIC2, 16 + body_len, mtype, flag, trans, 0)


class Device:
    def __init__(self, spec, index):
        self.ver = int(spec.get("ver", 1))
        key = spec.get("key")
        self.key = bytes.fromhex(key) if key else struct.pack(">HI", 0x0A0B, index + 1)
        self.vendor = int(spec.get("vendor", 1009))
        self.model = spec.get("model", "SIM-MODEL")
        self.model2 = spec.get("model2", "SIM-ZV")
        self.name = spec.get("name", "dev%d" % (index + 1))
        self.devid = spec.get("id", "ZV%08d" % (index + 1))
        self.user = spec.get("user", "admin")
        self.pwdset = int(spec.get("pwdset", 1))
        self.cloud = spec.get("cloud", "cloud.example.invalid")
        self.cloudport = int(spec.get("cloudport", 8300))
        self.ch = int(spec.get("ch", 4))
        self.idtype = int(spec.get("idtype", 1))
        self.setip = int(spec.get("setip", 1))
        self.dhcp = int(spec.get("dhcp", 0))
        self.reach = int(spec.get("reach", 0))
        self.filter = spec.get("filter", "")
        self.agentver = int(spec.get("agentver", "0x0102"), 0)
        self.state = int(spec.get("state", "0x0201"), 0)
        self.tcpport = int(spec.get("tcpport", 8000))
        self.udpport = int(spec.get("udpport", 8001))
        self.ext1 = spec.get("ext1", "x1")
        self.ext2 = spec.get("ext2", "x2")
        self.ext3 = spec.get("ext3", "x3")
        self.extval = int(spec.get("extval", 77))
        self.word16 = int(spec.get("word16", 0x5A5A5A5A))
        # Adapter count field and adapters carried (defaults: one adapter).
        self.count = int(spec.get("adapters", 1))
        self.carried = int(spec.get("carry", max(0, min(self.count, 8))))
        self.ip = spec.get("ip")  # adapter 0 address; default: own address
        self.mac = mac_bytes(spec.get("mac", "00-1A-2B-%02X-%02X-%02X" % (
            (index >> 16) & 0xFF, (index >> 8) & 0xFF, index & 0xFF)))
        self.mask = spec.get("mask", "255.255.255.0")
        self.gw = spec.get("gw", "10.0.0.254")
        self.short = int(spec.get("short", 0))  # cut this many bytes off
        self.noterm = int(spec.get("noterm", 0))  # fill text fields, no NUL

    def text(self, s, size):
        if self.noterm:
            return (s.encode("utf-8") + b"X" * size)[:size]
        return text(s, size)

    def adapter(self, i, own_ip):
        ip = (self.ip or own_ip) if i == 0 else "10.200.%d.%d" % (i, 1 + i)
        b = self.text("eth%d" % i, 32) + self.mac[:5] + bytes([(self.mac[5] + i) & 0xFF])
        b += b"\0" * 6                                # 38..43
        b += struct.pack("<I", ip_host(self.gw))      # 44 gateway
        b += b"\0" * 4                                # 48
        b += struct.pack("<II", ip_host(ip), ip_host(self.mask))  # 52 ip, 56 mask
        b += b"\0" * (92 - len(b))
        assert len(b) == 92
        return b

    def answer(self, own_ip):
        adapters = b"".join(self.adapter(i, own_ip) for i in range(self.carried))
        if self.ver == 1:
            body = struct.pack("<I", self.word16) + self.key + b"\0\0"   # 16, 20, 26
            body += struct.pack("<I", self.vendor)                       # 28
            body += self.text(self.model, 32) + self.text(self.model2, 32)         # 32, 64
            body += self.text(self.name, 32) + self.text(self.devid, 32)           # 96, 128
            body += self.text(self.user, 32)                                  # 160
            body += struct.pack("<I", self.pwdset)                       # 192
            body += self.text(self.cloud, 64)                                 # 196
            body += struct.pack("<HH", self.cloudport, self.ch)          # 260, 262
            body += struct.pack("<IIIIi", self.idtype, self.setip, self.dhcp, 0, self.count)
            assert 16 + len(body) == 284
            mtype = T_RSP1
        else:
            body = struct.pack("<I", self.word16) + self.key + b"\0\0"
            body += struct.pack("<I", self.vendor)
            body += self.text(self.model, 32) + self.text(self.model2, 32)         # 32, 64
            body += self.text(self.ext1, 16)                                  # 96
            body += self.text(self.name, 32) + self.text(self.devid, 32)           # 112, 144
            body += self.text(self.user, 32)                                  # 176
            body += struct.pack("<I", self.pwdset)                       # 208
            body += self.text(self.cloud, 64)                                 # 212
            body += struct.pack("<H", self.cloudport)                    # 276
            body += self.text(self.ext2, 16)                                  # 278
            body += struct.pack("<HH2xI", self.tcpport, self.ch, self.extval)  # 294, 296, 300
            body += self.text(self.ext3, 64)                                  # 304
            body += struct.pack("<IIII", self.idtype, self.setip, self.dhcp, 0)  # 368..383
            body += struct.pack("<iBBH", self.count, self.reach, 0, self.udpport)  # 384..391
            assert 16 + len(body) == 392
            if self.ver == 2:
                body += b"\0" * (420 - 392)
            else:
                body += self.text(self.filter, 32)                            # 392
                body += struct.pack("<H", self.state)                    # 424
                body += b"\0" * (488 - 426)
                body += struct.pack("<H", self.agentver)                 # 488
                body += b"\0\0"
                assert 16 + len(body) == 492
            mtype = {2: T_RSP2, 3: T_RSP3}[self.ver]
        body += adapters
        if self.short:
            body = body[: len(body) - self.short]
        return head1(mtype, 1, 0, 0, len(body)) + body


class SdkDevice:
    def __init__(self, spec, index):
        self.key = int(spec.get("key", str(0x7000 + index + 1)), 0)
        self.t1 = spec.get("t1", "SDK%d" % (index + 1))
        self.t2 = spec.get("t2", "sdk-model")
        self.t3 = spec.get("t3", "sdk-version")
        self.v1 = int(spec.get("v1", 11))
        self.v2 = int(spec.get("v2", 22))

    def answer(self):
        body = struct.pack("<II", 0, self.key)                 # 16, 20
        body += text(self.t1, 12) + text(self.t2, 32) + text(self.t3, 32)  # 24, 36, 68
        body += bytes(range(16)) + bytes(range(16, 32))        # 100, 116
        body += struct.pack("<II", self.v1, self.v2)           # 132, 136
        assert 16 + len(body) == 140
        return head2(S_RSP, 1, 0, len(body)) + body


DEVICE_KEYS = dict.fromkeys(
    "adapters agentver carry ch cloud cloudport dhcp ext1 ext2 ext3 extval filter gw id idtype ip "
    "key mac mask model model2 name noterm pwdset reach setip short state tcpport udpport user "
    "vendor ver word16".split(), "")
SDK_KEYS = dict.fromkeys("key t1 t2 t3 v1 v2".split(), "")


def parse_spec(s, known=DEVICE_KEYS, what="--device"):
    return peerlib.parse_spec(s, known, "%s %s" % (what, s))


def trans_fields(t, b):
    """The request's fields as text, read from the body layout."""
    if t == 7:
        return "devid=%s" % ctext(b[0:32])
    if t == 8:
        return "devid=%s server=%s port=%d" % (ctext(b[0:32]), ctext(b[32:160]),
                                               struct.unpack_from("<H", b, 160)[0])
    if t == 9:
        v1, v2, v3 = struct.unpack_from("<IIH", b, 32)
        v4 = struct.unpack_from("<I", b, 44)[0]
        v5 = struct.unpack_from("<H", b, 64)[0]
        return "devid=%s v=%d,%d,%d,%d text=%s v5=%d" % (ctext(b[0:32]), v1, v2, v3, v4,
                                                         ctext(b[48:64]), v5)
    if t in (12, 13, 14, 15):
        base = "vendor=%d devid=%s mac=%s" % (struct.unpack_from("<I", b, 0)[0],
                                              ctext(b[4:36]), mac_text(b[36:42]))
        if t == 12:
            old, new, mask, gw = struct.unpack_from("<IIII", b, 44)
            return base + " old=%s new=%s mask=%s gw=%s" % (host_ip(old), host_ip(new),
                                                            host_ip(mask), host_ip(gw))
        if t == 13:
            return base + " adapter=%s enable=%d" % (ctext(b[42:74]),
                                                     struct.unpack_from("<I", b, 76)[0])
        if t == 14:
            return base + " oldpwd=%s newpwd=%s" % (ctext(b[42:106]), ctext(b[106:170]))
        return base + " name=%s" % ctext(b[42:74])
    if t == 16:
        return "mac=%s devid=%s" % (mac_text(b[0:6]), ctext(b[6:38]))
    return ""


# LAN broadcast links (VDC): message types 2-6 under the first-family head.
V_CONNECT, V_DISCONNECT, V_SEND, V_DEV_DISCONNECT, V_DEV_SEND = 2, 3, 4, 5, 6


def vdc_ids(mtype, flag, trans, result, devid, link, tail=b""):
    return head1(mtype, flag, trans, result, 36 + len(tail)) + text(devid, 32) + \
        struct.pack("<I", link) + tail


def vdc_dev_data(trans, devid, link, payload):
    return vdc_ids(V_DEV_SEND, 0, trans, 0, devid, link, struct.pack("<I", len(payload)) + payload)


class Vdc:
    """Accepts VDC links for the ids of the simulated devices, echoes their data."""

    def __init__(self, sim, a):
        self.sim, self.a = sim, a
        self.next_link = 0x5000
        self.data_seen = 0
        self.proto = {}

    def send(self, data, addr):
        self.sim.send(self.sim.s1, data, addr)

    def on_msg(self, mtype, trans, data, addr):
        if len(data) < 52 and not (mtype == V_CONNECT and len(data) >= 48):
            out("VDCSHORT", "type=%d" % mtype, "len=%d" % len(data))
            return
        devid = ctext(data[16:48])
        if mtype == V_CONNECT:
            out("VDCCONNECT", devid, "session=%d" % trans, "len=%d" % len(data), addr[0])
            if len(data) != 180 or not any(d.devid == devid for d in self.sim.devs):
                return
            self.next_link += 1
            link = self.next_link
            self.send(vdc_ids(V_CONNECT, 1, trans, self.a.vdc_result, devid, link,
                              text(self.a.vdc_user, 64) + text(self.a.vdc_pwd, 64)), addr)
            self.proto[link] = DevProto(self.a, self, trans, devid, link, addr)
            if self.a.vdc_result == 0 and self.a.vdc_extra:
                # What the bus must ignore: data without payload, a second
                # connect answer, data under another link id or device id.
                self.send(vdc_ids(V_DEV_SEND, 0, trans, 0, devid, link, struct.pack("<I", 0)),
                          addr)
                self.send(vdc_ids(V_CONNECT, 1, trans, 0, devid, link + 100), addr)
                self.send(vdc_dev_data(trans, devid, link + 100, b"wrong link"), addr)
                self.send(vdc_dev_data(trans, "NOT" + devid, link, b"wrong id"), addr)
        elif mtype == V_DISCONNECT:
            link, = struct.unpack_from("<I", data, 48)
            out("VDCDISCONNECT", devid, "link=%d" % link)
        elif mtype == V_SEND and len(data) >= 56:
            link, n = struct.unpack_from("<II", data, 48)
            payload = data[56:]
            out("VDCDATA", devid, "link=%d" % link, "n=%d" % n, "ok=%d" % int(n == len(payload)))
            proto = self.proto.get(link)
            if self.a.vdc_proto == "echo" or proto is None:
                self.send(vdc_dev_data(trans, devid, link, payload), addr)
            else:
                proto.on_data(payload)
            self.data_seen += 1
            if self.a.vdc_close_after and self.data_seen == self.a.vdc_close_after:
                self.send(vdc_ids(V_DEV_DISCONNECT, 0, trans, 0, devid, link), addr)
                out("VDCCLOSE", devid, "link=%d" % link)


ZVSP_MAGIC = 0xFFFFEEEE
XM_HEAD = "<BBHIIBBHI"  # flag, version, reserved, session, sequence, total, cur, msg id, body len


def xm_packet(msg_id, session, body):
    raw = body.encode()
    return struct.pack(XM_HEAD, 0xFF, 1, 0, session, 0, 0, 0, msg_id, len(raw)) + raw


def xm_parse(data):
    if len(data) < 20 or data[0] != 0xFF:
        return None
    f = struct.unpack_from(XM_HEAD, data)
    if f[8] != len(data) - 20:
        return None
    body = data[20:].decode("utf-8", "replace")
    try:
        doc = json.loads(body) if body else {}
    except ValueError:
        doc = None
    return f[7], f[3], doc


def ids(spec):
    return {int(x) for x in spec.split(",") if x} if spec else set()


class DevProto:
    """One link's device side: a ZVSP, XM or GZJK device behind the link."""

    def __init__(self, a, vdc, trans, devid, link, addr):
        self.a, self.vdc, self.trans, self.devid, self.link, self.addr = \
            a, vdc, trans, devid, link, addr
        self.http_seen = False
        self.dhcp = [{"Enable": bool(int(e)), "Interface": n}
                     for n, _, e in (x.partition(":") for x in a.xm_dhcp.split(",") if x)]

    def reply(self, payload):
        self.vdc.sim.send(self.vdc.sim.s1, vdc_dev_data(self.trans, self.devid, self.link, payload),
                          self.addr, self.a.vdc_delay)

    def on_data(self, p):
        getattr(self, "on_" + self.a.vdc_proto)(p)

    def on_zvsp(self, p):
        if len(p) < 20:
            peerlib.bad("zvsp", "message of %d bytes" % len(p))
            return
        magic, total, mid, flags, res, tid, _ = struct.unpack_from("<IIHBBII", p)
        if magic != ZVSP_MAGIC or total != len(p):
            peerlib.bad("zvsp", "magic 0x%08x, length %d for %d bytes" % (magic, total, len(p)))
            return
        if mid == 0x0912 and len(p) == 110:
            value, = struct.unpack_from("<I", p, 58)
            out("ZVSPADDR", "if=%s" % ctext(p[20:52]), "mac=%s" % mac_text(p[52:58]),
                "value=%d" % value, "ip=%s" % ctext(p[62:78]), "mask=%s" % ctext(p[78:94]),
                "gw=%s" % ctext(p[94:110]), "trans=%d" % tid)
        elif mid == 0x0901 and len(p) == 116:
            out("ZVSPPWD", "user=%s" % ctext(p[20:52]), "old=%s" % ctext(p[52:84]),
                "new=%s" % ctext(p[84:116]), "trans=%d" % tid)
        else:
            peerlib.bad("zvsp", "message 0x%04x of %d bytes" % (mid, len(p)))
            return
        if self.a.zvsp_mute:
            return
        self.reply(struct.pack("<IIHBBII", ZVSP_MAGIC, 20, mid, self.a.zvsp_flags,
                               self.a.zvsp_result, tid, 0))

    def on_xm(self, p):
        m = xm_parse(p)
        if m is None or m[2] is None:
            peerlib.bad("xm", "packet of %d bytes that is no XM packet with a JSON body" % len(p))
            return
        mid, session, doc = m
        mute = ids(self.a.xm_mute)
        sid = "0x0000ABCD"
        if mid == 1000:
            out("XMLOGIN", "user=%s" % doc.get("UserName"), "pwd=%s" % doc.get("PassWord"))
            if self.a.xm_keepalive:
                self.reply(xm_packet(1006, 0xABCD, json.dumps({"Name": "KeepAlive",
                                                               "SessionID": sid})))
            if 1000 not in mute:
                self.reply(xm_packet(1001, 0xABCD, json.dumps(
                    {"Ret": self.a.xm_login_ret, "SessionID": sid, "AliveInterval": 20})))
        elif mid == 1007:
            out("XMKEEPALIVE", "ret=%s" % doc.get("Ret"), "sid=%s" % doc.get("SessionID"),
                "session=%d" % session)
        elif mid == 1042:
            out("XMGETCFG", "name=%s" % doc.get("Name"), "sid=%s" % doc.get("SessionID"))
            if 1042 not in mute:
                self.reply(xm_packet(1043, session, json.dumps(
                    {"Name": "NetWork.NetDHCP", "NetWork.NetDHCP": self.dhcp, "Ret": 100,
                     "SessionID": sid})))
        elif mid == 1040:
            table = doc.get("NetWork.NetDHCP")
            out("XMSETDHCP", json.dumps(table, sort_keys=True, separators=(",", ":")))
            if 1040 not in mute:
                self.reply(xm_packet(1041, session, json.dumps({"Ret": self.a.xm_ret,
                                                                "SessionID": sid})))
        elif mid == 1488:
            out("XMPWD", "user=%s" % doc.get("UserName"), "old=%s" % doc.get("PassWord"),
                "new=%s" % doc.get("NewPassWord"), "type=%s" % doc.get("EncryptType"))
            if 1488 not in mute:
                self.reply(xm_packet(1489, session, json.dumps({"Ret": self.a.xm_ret,
                                                                "SessionID": sid})))
        else:
            out("XMOTHER", mid)

    def on_gzjk(self, p):
        if not self.http_seen and p.startswith(b"GET "):
            self.http_seen = True
            host = p.split(b"Host: ", 1)[1].split(b" ", 1)[0] if b"Host: " in p else b""
            out("GZJKHTTP", "host=%s" % host.decode(), "len=%d" % len(p),
                "nul=%d" % int(b"\0" in p))
            return
        if len(p) < 16 or p[:4] != b"JK_O":
            peerlib.bad("gzjk", "packet of %d bytes without JK_O" % len(p))
            return
        cmd, blen = struct.unpack_from("<II", p, 8)
        if cmd != 27 or len(p) != 80 or blen != 42:
            peerlib.bad("gzjk", "command %d, body %d, %d bytes" % (cmd, blen, len(p)))
            return
        out("GZJKPWD", "http=%d" % int(self.http_seen), "user=%s" % ctext(p[36:50]),
            "old=%s" % ctext(p[50:64]), "new=%s" % ctext(p[64:78]))
        if self.a.gzjk_mute:
            return
        self.reply(b"JK_O" + struct.pack("<III", 0, 28, 24) + b"\0" * 20 +
                   struct.pack("<H", self.a.gzjk_result) + b"\0" * 2)


XM_COMMON_DEFAULT = {
    "DeviceID": "xmdev", "GateWay": "0x0100A8C0", "HostIP": "0x0A00A8C0", "HostName": "XMCAM",
    "HttpPort": 80, "MAC": "00:12:31:aa:bb:cc", "MaxBps": 0, "MonMode": "TCP", "SSLPort": 8443,
    "Submask": "0x00FFFFFF", "TCPMaxConn": 10, "TCPPort": 34567, "TransferPlan": "Quality",
    "UDPPort": 34568, "UseHSDownLoad": False}


class XmUdp:
    """The XM device's address service on UDP 34569."""

    def __init__(self, sim, a):
        self.sim, self.a = sim, a
        self.common = dict(XM_COMMON_DEFAULT)
        if a.xm_mac:
            self.common["MAC"] = a.xm_mac
        for k in a.xm_omit:
            self.common.pop(k, None)
        self.sock = sim.udp(34569)

    def on_data(self, data, addr):
        m = xm_parse(data)
        if m is None:
            peerlib.bad("xm-udp", "datagram of %d bytes that is no XM packet" % len(data), addr)
            return
        mid, session, doc = m
        if mid == 1530:
            out("XMSEARCH", addr[0], addr[1])
            self.sim.send(self.sock, xm_packet(1531, 0, json.dumps(
                {"Name": "NetWork.NetCommon", "NetWork.NetCommon": self.common, "Ret": 100})),
                addr)
        elif mid == 1532:
            if doc is None:
                peerlib.bad("xm-udp", "address change without JSON", addr)
                return
            out("XMSETADDR", " ".join("%s=%s" % (k, doc.get(k)) for k in
                                      ("HostIP", "Submask", "GateWay", "MAC", "HostName",
                                       "TransferPlan", "UseHSDownLoad")),
                "keys=%d" % len(doc))
            if not self.a.xm_udp_mute:
                self.sim.send(self.sock, xm_packet(1533, 0, json.dumps({"Ret": self.a.xm_ret})),
                              addr)


class Sim:
    def __init__(self, a):
        self.a = a
        for r in a.trans_result + a.trans_body:
            t, eq, v = r.partition("=")
            if not eq or int(t) not in TRANS_TYPES:
                raise ValueError("%s: expected TYPE=VALUE with TYPE one of %s"
                                 % (r, sorted(TRANS_TYPES)))
        self.devs = [Device(parse_spec(s), i) for i, s in enumerate(a.device)]
        for i in range(a.devices):
            spec = parse_spec(a.spec or "", DEVICE_KEYS, "--spec")
            spec["key"] = "%012X" % (0xB0000000 + i)
            self.devs.append(Device(spec, len(self.devs)))
        self.sdk = [SdkDevice(parse_spec(s, SDK_KEYS, "--sdk-device"), i)
                    for i, s in enumerate(a.sdk_device)]
        self.results = {}
        for r in a.trans_result:
            t, _, v = r.partition("=")
            self.results[int(t)] = int(v, 0)
        self.bodies = {}
        for r in a.trans_body:
            t, _, v = r.partition("=")
            self.bodies[int(t)] = bytes.fromhex(v)
        self.s1 = self.udp(a.port or 28450)
        self.s2 = self.udp(a.sdk_port)
        self.pending = []  # (due time, socket, data, address)
        self.vdc = Vdc(self, a) if a.vdc else None
        self.xm_udp = XmUdp(self, a) if a.xm_udp else None
        self.echo_pinged = set()
        self.local_hosts = {}  # address -> whether it is one of this machine's

    def udp(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((self.a.bind, port))
        return s

    def is_local(self, host):
        """True when host is an address of this machine (a socket can be bound to it)."""
        known = self.local_hosts.get(host)
        if known is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((host, 0))
                known = True
            except OSError:
                known = False
            finally:
                s.close()
            self.local_hosts[host] = known
        return known

    def own_ip(self, peer):
        if self.a.ip:
            return self.a.ip
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.connect((peer, 9))
            return s.getsockname()[0]
        finally:
            s.close()

    def send(self, sock, data, addr, delay_ms=0):
        if delay_ms > 0:
            self.pending.append((time.monotonic() + delay_ms / 1000.0, sock, data, addr))
        else:
            try:
                sock.sendto(data, addr)
            except OSError as e:
                out("SENDFAIL", addr[0], e)

    def send_ping(self, addr):
        """An ECHO request of our own: its echo (ECHOBACK) comes once the
        searcher has taken what we sent it before."""
        self.ping = head1(T_ECHO, 0, 0x12345678, 0x9ABC, 0)
        self.send(self.s1, self.ping, addr)

    def on_first(self, data, addr):
        if len(data) < 16:
            peerlib.bad("first-family", "datagram of %d bytes, shorter than its head" % len(data),
                        addr)
            return
        magic, total, mtype, flag, trans, result = struct.unpack_from("<IHBBII", data)
        if magic != MAGIC1 or total != len(data):
            peerlib.bad("first-family", "magic 0x%08x, length field %d for %d bytes"
                        % (magic, total, len(data)), addr)
            return
        if self.a.vdc_forge and mtype == V_SEND and flag == 0 and len(data) >= 56:
            devid = ctext(data[16:48])
            link, = struct.unpack_from("<I", data, 48)
            p = data[56:]
            fake = p
            if len(p) >= 20 and struct.unpack_from("<I", p)[0] == ZVSP_MAGIC:
                mid, tid = struct.unpack_from("<H", p, 8)[0], struct.unpack_from("<I", p, 12)[0]
                fake = struct.pack("<IIHBBII", ZVSP_MAGIC, 20, mid, 1, 4, tid, 0)
            self.send(self.s1, vdc_dev_data(trans, devid, link, fake), addr)
            self.send(self.s1, vdc_ids(V_DEV_DISCONNECT, 0, trans, 0, devid, link), addr)
            out("VDCFORGED", devid, "link=%d" % link, addr[0])
            return
        if self.vdc and mtype in (V_CONNECT, V_DISCONNECT, V_SEND) and flag == 0:
            self.vdc.on_msg(mtype, trans, data, addr)
            return
        if self.a.attacker:
            if mtype in TRANS_TYPES and flag == 0:
                forged = head1(mtype, 1, trans, self.a.forge_result, 0)
                self.send(self.s1, forged, addr)
                out("FORGED", mtype, addr[0])
            return
        if mtype == T_SEARCH and flag == 0 and len(data) != 28:
            peerlib.bad("search", "request of %d bytes, not 28" % len(data), addr)
        elif mtype == T_SEARCH and flag == 0:
            rand, zero, port, three = struct.unpack_from("<IIHH", data, 16)
            out("SEARCH", addr[0], addr[1], "port=%d" % port, "tail=%d" % three)
            if self.a.mute_search:
                return
            own = self.own_ip(addr[0])
            for n, d in enumerate(self.devs):
                self.send(self.s1, d.answer(own), addr)
                if self.a.pace and n % self.a.pace == self.a.pace - 1:
                    time.sleep(0.001)
            if (self.a.ping_echo and addr not in self.echo_pinged) or self.a.ping_every_search:
                self.echo_pinged.add(addr)
                self.send_ping(addr)
        elif mtype == T_ECHO:
            if flag == 0:
                out("ECHO", addr[0], addr[1], "tag=%d" % trans)
                if not self.a.no_echo:
                    self.send(self.s1, data[:7] + b"\x01" + data[8:], addr)
                if "echo" in self.a.ping_after:
                    self.send_ping(addr)
            else:
                same = getattr(self, "ping", None) == data[:7] + b"\0" + data[8:]
                out("ECHOBACK", addr[0], "flag=%d" % flag, "same=%d" % int(same))
        elif mtype == T_TRACE and len(data) != 32:
            peerlib.bad("trace", "request of %d bytes, not 32" % len(data), addr)
        elif mtype == T_TRACE:
            mac = data[16:22]
            on, port, zero, tag = struct.unpack_from("<HHHI", data, 22)
            out("TRACE", "on=%d" % on, "mac=%s" % mac_text(mac), "port=%d" % port)
            if not on and "trace-off" in self.a.ping_after:
                self.send_ping(addr)
            if on and any(d.mac == mac for d in self.devs):
                for i in range(self.a.trace_lines):
                    for t in ([tag ^ 0xFFFF] if self.a.trace_wrong_tag else []) + [tag]:
                        line = ("line %d" % i).encode() + b"\0"
                        body = struct.pack("<IIII", 0, 0, t, 100 + i) + line
                        self.send(self.s1, head1(T_LOG, 0, 0, 0, len(body)) + body,
                                  (addr[0], port))
        elif mtype in TRANS_TYPES and flag == 0:
            body = data[16:]
            ok = len(body) == TRANS_TYPES[mtype]
            out("TRANS", "type=%d" % mtype, "len=%d" % len(body), "ok=%d" % int(ok),
                trans_fields(mtype, body) if ok else "")
            if self.a.mute_trans:
                return
            ans_body = self.bodies.get(mtype, b"")
            res = self.results.get(mtype, 0)
            self.send(self.s1, head1(mtype, 1, trans, res, len(ans_body)) + ans_body, addr,
                      self.a.trans_delay)

    def on_second(self, data, addr):
        if len(data) < 16:
            peerlib.bad("second-family", "datagram of %d bytes, shorter than its head" % len(data),
                        addr)
            return
        magic, total, mtype, flag, trans, zero = struct.unpack_from("<IHBBII", data)
        if magic != MAGIC2 or total != len(data):
            peerlib.bad("second-family", "magic 0x%08x, length field %d for %d bytes"
                        % (magic, total, len(data)), addr)
            return
        if self.a.attacker:
            return
        if mtype == S_SEARCH and len(data) == 28:
            tag, one, z = struct.unpack_from("<III", data, 16)
            out("SDKSEARCH", addr[0], "one=%d" % one)
            for d in self.sdk:
                self.send(self.s2, d.answer(), addr)
        elif mtype == S_TRACE and len(data) == 28:
            key, on, port, tag = struct.unpack_from("<IHHI", data, 16)
            out("SDKTRACE", "on=%d" % on, "key=%d" % key, "port=%d" % port)
            if on and any(d.key == key for d in self.sdk):
                for i in range(self.a.trace_lines):
                    line = ("sdk line %d" % i).encode() + b"\0"
                    body = struct.pack("<III", 0, tag, 200 + i) + line
                    self.send(self.s2, head2(S_LOG, 0, 0, len(body)) + body, (addr[0], port))
        elif mtype == S_PARAM and len(data) == 48:
            key, tag = struct.unpack_from("<II", data, 16)
            vals = struct.unpack_from("<6I", data, 24)
            out("SDKPARAM", "key=%d" % key, "trans=%d" % trans,
                "flags=%d,%d,%d" % vals[:3], "values=%d,%d,%d" % vals[3:])

    def run(self):
        out("PORT", self.s1.getsockname()[1], self.s2.getsockname()[1])
        socks = [self.s1, self.s2] + ([self.xm_udp.sock] if self.xm_udp else [])
        while True:
            now = time.monotonic()
            wait = 0.2
            if self.pending:
                wait = max(0.0, min(wait, min(p[0] for p in self.pending) - now))
            r, _, _ = select.select(socks, [], [], wait)
            for s in r:
                data, addr = s.recvfrom(65536)
                if self.a.local_only and not self.is_local(addr[0]):
                    out("DROP", addr[0], ": not from this machine (--local-only)")
                    continue
                if s is self.s1:
                    self.on_first(data, addr)
                elif self.xm_udp and s is self.xm_udp.sock:
                    self.xm_udp.on_data(data, addr)
                else:
                    self.on_second(data, addr)
            now = time.monotonic()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _, s, d, addr in due:
                self.send(s, d, addr)
                out("DELAYED", "sent=%d" % len(d), addr[0], addr[1])


def main():
    p = peerlib.parser(__doc__.split("\n")[0])
    p.add_argument("--netns", help="enter this named network namespace first")
    p.add_argument("--port", type=int, default=28450, help="first-family port (0: 28450)")
    p.add_argument("--sdk-port", type=int, default=28460)
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--local-only", action="store_true",
                   help="answer only searchers on this machine (a demo device on the host's own "
                        "network, unseen by other machines' searches)")
    p.add_argument("--ip", help="own address put in adapter 0 (default: toward the searcher)")
    p.add_argument("--device", action="append", default=[],
                   help="one device: key=HEX12,ver=1|2|3,name=,id=,reach=,filter=,adapters=,"
                        "carry=,agentver=,state=,mac=,ip=,short=,...")
    p.add_argument("--devices", type=int, default=0, help="this many more devices")
    p.add_argument("--spec", help="device fields for --devices")
    p.add_argument("--pace", type=int, default=0, help="pause 1 ms after every N answers")
    p.add_argument("--sdk-device", action="append", default=[],
                   help="one second-family device: key=,t1=,t2=,t3=,v1=,v2=")
    p.add_argument("--no-echo", action="store_true", help="do not answer ECHO requests")
    p.add_argument("--ping-echo", action="store_true",
                   help="send one ECHO request to each searcher and report its echo")
    p.add_argument("--ping-every-search", action="store_true",
                   help="send that ECHO request after the answers of every search: its echo "
                        "shows the searcher has taken them")
    p.add_argument("--ping-after", action="append", default=[], choices=["echo", "trace-off"],
                   help="send that ECHO request behind each echo answer, or behind the handling "
                        "of each trace-off request")
    p.add_argument("--mute-search", action="store_true", help="do not answer searches")
    p.add_argument("--trace-lines", type=int, default=3, help="log lines per trace request")
    p.add_argument("--trace-wrong-tag", action="store_true",
                   help="also send each line with a wrong trace tag")
    p.add_argument("--trans-result", action="append", default=[], help="TYPE=RESULT")
    p.add_argument("--trans-body", action="append", default=[], help="TYPE=HEX answer body")
    p.add_argument("--trans-delay", type=int, default=0, help="answer transactions after ms")
    p.add_argument("--mute-trans", action="store_true", help="never answer transactions")
    p.add_argument("--attacker", action="store_true",
                   help="answer every transaction request seen at once with a forged result")
    p.add_argument("--forge-result", type=int, default=0)
    p.add_argument("--vdc", action="store_true",
                   help="accept LAN broadcast links (VDC) to the devices' ids and echo their data")
    p.add_argument("--vdc-result", type=int, default=0, help="result of the VDC connect answer")
    p.add_argument("--vdc-extra", action="store_true",
                   help="after accepting, also send messages the client must ignore")
    p.add_argument("--vdc-close-after", type=int, default=0,
                   help="close the link from the device after N data messages")
    p.add_argument("--vdc-user", default="admin", help="user name of the VDC connect answer")
    p.add_argument("--vdc-pwd", default="linkpw", help="password text of the VDC connect answer")
    p.add_argument("--vdc-proto", choices=["echo", "zvsp", "xm", "gzjk"], default="echo",
                   help="what answers link data: an echo, or a ZVSP, XM or GZJK device")
    p.add_argument("--vdc-delay", type=int, default=0,
                   help="answer link data after this many ms (device protocols)")
    p.add_argument("--vdc-forge", action="store_true",
                   help="answer link data seen broadcast with forged device messages")
    p.add_argument("--zvsp-result", type=int, default=0, help="result byte of ZVSP answers")
    p.add_argument("--zvsp-flags", type=int, default=1, help="flags byte of ZVSP answers")
    p.add_argument("--zvsp-mute", action="store_true", help="never answer ZVSP messages")
    p.add_argument("--xm-login-ret", type=int, default=100)
    p.add_argument("--xm-ret", type=int, default=100, help="Ret of XM change answers")
    p.add_argument("--xm-mute", default="", help="XM request ids left unanswered (1000,1040,...)")
    p.add_argument("--xm-keepalive", action="store_true",
                   help="send a keep-alive request before the login answer")
    p.add_argument("--xm-dhcp", default="eth0:0,wlan0:1", help="DHCP table NAME:ENABLE,...")
    p.add_argument("--xm-udp", action="store_true", help="answer XM address requests on 34569")
    p.add_argument("--xm-udp-mute", action="store_true", help="never answer address changes")
    p.add_argument("--xm-mac", help="MAC text of the XM address record")
    p.add_argument("--xm-omit", action="append", default=[],
                   help="leave this key out of the XM address record")
    p.add_argument("--gzjk-result", type=int, default=0)
    p.add_argument("--gzjk-mute", action="store_true")
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if a.netns:
        enter_netns(a.netns)
    try:
        sim = Sim(a)
    except ValueError as e:
        p.error(str(e))
    sim.run()


if __name__ == "__main__":
    main()
