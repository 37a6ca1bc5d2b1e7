#!/usr/bin/env python3
"""Device agent: the device's side of a device session, on one UDP port.

  python3 tests/peers/p2p_device.py --server ADDR:PORT --id DEVID [--id DEVID ...]
      [--port 0] [--host 0.0.0.0] [--local ADDR ...] [--tcp-port N]
      [--mode WORD] [--ignore CODE ...] [--answer-from-other-port]
      [--rudp-to ADDR:PORT | --links [--bridge ADDR:PORT] [--media FILE
      [--media-part N] [--media-fps N] [--media-first-frame N]
      [--media-size WxH]]] [--netns NAME]

It registers each --id (one socket plays them all) at the peer-to-peer server simulator (tests/peers/p2p_server)
every second with a plain datagram (28-byte head: u32 magic 0xFFABEFC1,
zeros, u16 size at 26; then the 40-byte packet front) of function 0x12FF01:
char[32] device id, the 72-byte local address table (4 x char[16], i32
count, u16 UDP port = this port, u16 TCP port), u16 mode word, u16 0.

When the server passes it a setup (plain request 0x120001: the bus's
session flag at +160, its session id at +224, its address as the server
saw it at +236/+252, the device side's session id at +328) it punches: a
STCP_SEND_TEST_MSG (0x120002, body 96: char[64] flag, u32 receiver's
session id, u32 sender's session id, char[16] target address, u16 target
port, u16 0, i32 code) with code 0 to the bus's address every 200 ms, 15
times. Every test request naming a session it knows (receiver id and flag)
is answered with the packet unchanged as packet type 1, unless its code is
one of --ignore; others are logged as BAD and dropped. With
--answer-from-other-port the answers leave from a second socket (another
source port than the target the test names), as a third party would send
them.

--rudp-to ADDR:PORT hands the device's reliable-UDP traffic to another
process (the device's link end): every datagram on the agent's port with
the reliable flag (0x0100 in the u16 at +20 of the 28-byte head) goes on
to ADDR:PORT from a second socket, and what comes back to that socket
leaves the agent's port for the address the last such datagram came from,
so the bus sees one peer on the punched path.

--links makes the agent the device's link end itself (tests/peers/devlink.py):
the reliable-UDP connections the bus opens to the agent's port each carry
one logic link, whose stream bytes are echoed, or with --bridge ADDR:PORT
carried to and from a TCP connection of their own to ADDR:PORT (a device
simulator; --bridge implies --links). With --media FILE (an H.264 Annex B
clip with an access unit delimiter before every frame, beginning with an
I-frame) a link whose bus announces a media transport mode other than 0
gets the clip once as out-of-band video packets of at most --media-part
payload bytes (default 1000), --media-fps frames a second (default 25),
frame numbers from --media-first-frame (default 0, wrapping past
0xFFFFFFFF), --media-size (default 320x240) in their heads.

--netns NAME enters that network namespace (/run/netns/NAME) first.

Prints "PORT <udp port>", then one line per event:
  REGISTERED                          the server's first answer
  SETUP <bus session id> <devsid> BUS <addr>:<port>
  TEST <code> <target addr>:<port> FROM <addr>:<port>  a test it answered
  IGNORED <code> FROM <addr>:<port>
  PUNCH_ANSWER FROM <addr>:<port>     the bus answered a punch
  RUDP_FROM <addr>:<port>             the first reliable datagram of a peer
  LINK_... / RUDP_... / MEDIA_...     the link end's lines (devlink.py)
  BAD ...                             malformed or unknown input
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devlink  # noqa: E402
import peerlib  # noqa: E402

MAGIC = 0xFFABEFC1
F_SETUP = 0x120001
F_TEST = 0x120002
F_DEV_REGISTER = 0x12FF01
PUNCHES = 15
PUNCH_S = 0.2
RUT_FLAG = 0x0100


def plain(pkt):
    return struct.pack("<IIIIIHHHH", MAGIC, 0, 0, 0, 0, 0, 0, 0, 28 + len(pkt)) + pkt


def addr_port(text):
    a, sep, p = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("%r is not ADDR:PORT" % text)
    try:
        socket.inet_aton(a)
    except OSError:
        raise argparse.ArgumentTypeError("%r is not an IPv4 address" % a)
    if not 0 < int(p) <= 65535:
        raise argparse.ArgumentTypeError("port %s out of range" % p)
    return a, int(p)


def size_wh(text):
    w, sep, h = text.partition("x")
    try:
        w, h = int(w), int(h)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not WxH" % text)
    if not sep or not (0 < w <= 0xFFFF and 0 < h <= 0xFFFF):
        raise argparse.ArgumentTypeError("%r is not WxH" % text)
    return w, h


def ipv4(text):
    try:
        socket.inet_aton(text)
    except OSError:
        raise argparse.ArgumentTypeError("%r is not an IPv4 address" % text)
    return text


class Agent:
    def __init__(self, args, sock, other=None):
        self.args = args
        self.sock = sock
        self.other = other
        self.port = sock.getsockname()[1]
        self.registered = False
        self.sessions = {}  # devsid -> (flag, bus sid, bus addr)
        self.punches = []   # [due, devsid, left]
        self.fwd = None     # the socket towards --rudp-to
        self.rudp_peer = None
        self.rudp_peers = set()
        self.links = None   # devlink.RudpLinks with --links

    def send(self, addr, data):
        try:
            self.sock.sendto(data, addr)
        except OSError as e:
            peerlib.say("SENDFAIL", "%s:%d" % addr, e)

    def register(self):
        table = b"".join(peerlib.fixed(a, 16) for a in self.args.local[:4])
        table += b"\0" * (64 - len(table))
        table += struct.pack("<iHH", len(self.args.local[:4]), self.port, self.args.tcp_port)
        for dev in self.args.id:
            body = peerlib.fixed(dev, 32) + table + struct.pack("<HH", self.args.mode, 0)
            self.send(self.args.server, plain(peerlib.build_packet(0, F_DEV_REGISTER, 1, 0, 0, body)))

    def punch(self, devsid):
        flag, bus_sid, bus = self.sessions[devsid]
        body = (peerlib.fixed(flag, 64) + struct.pack("<II", bus_sid, devsid) +
                peerlib.fixed(bus[0], 16) + struct.pack("<HHi", bus[1], 0, 0))
        self.send(bus, plain(peerlib.build_packet(0, F_TEST, 1, 0, 0, body)))

    def on_datagram(self, data, src):
        if (self.args.rudp_to and len(data) >= 28 and struct.unpack_from("<I", data)[0] == MAGIC
                and struct.unpack_from("<H", data, 20)[0] & RUT_FLAG):
            if src not in self.rudp_peers:
                self.rudp_peers.add(src)
                peerlib.say("RUDP_FROM", "%s:%d" % src)
            self.rudp_peer = src
            try:
                self.fwd.sendto(data, self.args.rudp_to)
            except OSError as e:
                peerlib.say("SENDFAIL", "%s:%d" % self.args.rudp_to, e)
            return
        if self.links is not None and devlink.is_rudp(data):
            self.links.input(data, src)
            return
        if len(data) < 28 + 40 or struct.unpack_from("<I", data)[0] != MAGIC:
            peerlib.bad("DATAGRAM", "%d bytes, not a plain packet" % len(data), src)
            return
        try:
            _, head, body = peerlib.parse_front(data[28:])
        except ValueError as e:
            peerlib.bad("DATAGRAM", str(e), src)
            return
        _, ptype, func, trans, serial, _, _ = head
        if func == F_DEV_REGISTER and ptype == 1:
            if not self.registered:
                peerlib.say("REGISTERED")
            self.registered = True
        elif func == F_SETUP and ptype == 0 and src == self.args.server:
            if len(body) < 332:
                peerlib.bad("SETUP", "body of %d bytes" % len(body), src)
                return
            flag = peerlib.ctext(body[160:224])
            bus_sid, = struct.unpack_from("<I", body, 224)
            bus = (peerlib.ctext(body[236:252]), struct.unpack_from("<H", body, 252)[0])
            devsid, = struct.unpack_from("<I", body, 328)
            self.sessions[devsid] = (flag, bus_sid, bus)
            while len(self.sessions) > 4096:
                self.sessions.pop(next(iter(self.sessions)))
            peerlib.say("SETUP", bus_sid, devsid, "BUS", "%s:%d" % bus)
            self.punches.append([time.monotonic(), devsid, PUNCHES])
        elif func == F_TEST:
            if len(body) < 96:
                peerlib.bad("TEST", "body of %d bytes" % len(body), src)
                return
            flag = peerlib.ctext(body[:64])
            recv, send = struct.unpack_from("<II", body, 64)
            target = (peerlib.ctext(body[72:88]), struct.unpack_from("<H", body, 88)[0])
            code, = struct.unpack_from("<i", body, 92)
            if ptype == 1:
                if send in self.sessions:
                    peerlib.say("PUNCH_ANSWER FROM", "%s:%d" % src)
                return
            known = self.sessions.get(recv)
            if not known or known[0] != flag:
                peerlib.bad("TEST", "names no session (id %d)" % recv, src)
                return
            if code in self.args.ignore:
                peerlib.say("IGNORED", code, "FROM", "%s:%d" % src)
                return
            peerlib.say("TEST", code, "%s:%d" % target, "FROM", "%s:%d" % src)
            pkt = peerlib.build_packet(1, F_TEST, trans, serial, 0, body[:96])
            if self.other:
                try:
                    self.other.sendto(plain(pkt), src)
                except OSError as e:
                    peerlib.say("SENDFAIL", "%s:%d" % src, e)
            else:
                self.send(src, plain(pkt))
        else:
            peerlib.say("OTHER 0x%x type %d FROM" % (func, ptype), "%s:%d" % src)

    def tick(self, now):
        for p in self.punches:
            if p[0] <= now and p[2] > 0:
                self.punch(p[1])
                p[0] = now + PUNCH_S
                p[2] -= 1
        self.punches = [p for p in self.punches if p[2] > 0]


def main():
    ap = peerlib.parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", type=addr_port, required=True)
    ap.add_argument("--id", action="append", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", type=ipv4, default="0.0.0.0")
    ap.add_argument("--local", type=ipv4, action="append", default=[])
    ap.add_argument("--tcp-port", type=int, default=0)
    ap.add_argument("--mode", type=lambda t: int(t, 0), default=0)
    ap.add_argument("--ignore", type=int, action="append", default=[], metavar="CODE")
    ap.add_argument("--answer-from-other-port", action="store_true")
    ap.add_argument("--rudp-to", type=addr_port, default=None)
    ap.add_argument("--links", action="store_true")
    ap.add_argument("--bridge", type=addr_port, default=None)
    ap.add_argument("--media", default=None, metavar="FILE")
    ap.add_argument("--media-part", type=int, default=1000)
    ap.add_argument("--media-fps", type=int, default=25)
    ap.add_argument("--media-first-frame", type=lambda t: int(t, 0), default=0)
    ap.add_argument("--media-size", type=size_wh, default=(320, 240))
    ap.add_argument("--netns", default=None)
    args = ap.parse_args()
    if any(not i or len(i.encode()) > 31 for i in args.id):
        ap.error("--id must be 1 to 31 bytes")
    if not 0 <= args.mode <= 0xFFFF or not 0 <= args.tcp_port <= 65535:
        ap.error("--mode and --tcp-port must fit 16 bits")
    if len(args.local) > 4:
        ap.error("at most four --local addresses")
    if args.bridge or args.media:
        args.links = True
    if args.links and args.rudp_to:
        ap.error("--rudp-to hands the links to another process: no --links, --bridge or --media")
    if not 1 <= args.media_part <= 1420 - devlink.VIDEO_HEAD:
        ap.error("--media-part must be 1 to %d bytes" % (1420 - devlink.VIDEO_HEAD))
    if not 1 <= args.media_fps <= 255:
        ap.error("--media-fps must be 1 to 255")
    if not 0 <= args.media_first_frame <= 0xFFFFFFFF:
        ap.error("--media-first-frame must fit 32 bits")
    clip = None
    if args.media:
        try:
            clip = devlink.Clip(args.media, args.media_part, args.media_fps,
                                args.media_first_frame, *args.media_size)
        except (OSError, SystemExit) as e:
            ap.error("--media %s: %s" % (args.media, e))
    if args.netns:
        peerlib.enter_netns(args.netns)
    peerlib.fail_loudly()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    other = None
    if args.answer_from_other_port:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((args.host, 0))
    agent = Agent(args, sock, other)
    if args.links:
        agent.links = devlink.RudpLinks(sock, devlink.Options(bridge=args.bridge), clip)
    socks = [sock]
    if args.rudp_to:
        agent.fwd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        agent.fwd.bind(("127.0.0.1" if args.rudp_to[0].startswith("127.") else args.host, 0))
        socks.append(agent.fwd)
    peerlib.say("PORT", agent.port)
    next_reg = 0.0
    while True:
        now = time.monotonic()
        if now >= next_reg:
            agent.register()
            next_reg = now + 1.0
        agent.tick(now)
        if agent.links is not None:
            agent.links.tick(now)
        wait = 0.005 if agent.links is not None and agent.links.busy() else 0.05
        ready, _, _ = select.select(socks + devlink.bridge_sockets(), [], [], wait)
        for r in ready:
            if r.fileno() in devlink.BRIDGES:
                devlink.on_bridge_readable(r)
                continue
            try:
                data, src = r.recvfrom(65536)
            except OSError:
                continue
            if r is sock:
                agent.on_datagram(data, src)
            elif agent.rudp_peer is not None:
                agent.send(agent.rudp_peer, data)


if __name__ == "__main__":
    sys.exit(main())
