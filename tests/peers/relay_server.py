#!/usr/bin/env python3
"""Relay server simulator: the TCP relay and the UDP relay end of device
sessions.

  python3 tests/peers/relay_server.py [--host 127.0.0.1] [--port 0]
      [--udp-port 0] [--answer accept|silent|refuse] [--result N] [--no-active-echo]
      [--netns NAME]

TCP: the first packet of a connection must be TRSP_HMA_SETUP_TCP_CONNECT
(0x160101; 40-byte front, body 200: char[64] session flag, u32 the device
side's session id, u32 session id, 0). It is answered with the same
function id as packet type 1 and result 0 (--answer accept), result
--result (refuse), or not at all (silent). Later packets: STCP_ACTIVE_MSG
(0x120106, body 32 bytes of 'A') is counted and echoed as packet type 1
(unless --no-active-echo); others are logged. A broken
stream (bad net head flag, size below 40 or above 1 MB) closes the
connection.

UDP: STCP_SEND_TEST_MSG (0x120002) requests in plain datagrams (28-byte
head, then the packet) are answered unchanged as packet type 1: the relay
stands in for the device it relays.

--netns NAME enters that network namespace (/run/netns/NAME) first.

Prints "PORT <tcp port> <udp port>", then one line per event:
  RELAY_CONNECT FROM <addr>:<port>
  RELAY_SETUP <session id> <devsid> -> accept|refuse N|silent
  RELAY_ACTIVE <n>                   keep-alives so far on that connection
  RELAY_OTHER 0x<func> type <t>
  RELAY_CLOSED <addr>:<port>
  UDP_TEST <code> FROM <addr>:<port>
  BAD ...
"""
import argparse
import os
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

MAGIC = 0xFFABEFC1
F_TEST = 0x120002
F_ACTIVE = 0x120106
F_TRSP_SETUP = 0x160101
MAX_PACKET = 1024 * 1024


def plain(pkt):
    return struct.pack("<IIIIIHHHH", MAGIC, 0, 0, 0, 0, 0, 0, 0, 28 + len(pkt)) + pkt


class Link:
    def __init__(self, sock, addr):
        self.sock = sock
        self.addr = addr
        self.buf = bytearray()
        self.setup = False
        self.active = 0


def on_packet(args, link, head, body):
    _, ptype, func, trans, serial, _, _ = head
    if not link.setup:
        if func != F_TRSP_SETUP or ptype != 0 or len(body) < 200:
            peerlib.bad("RELAY", "first packet 0x%x type %d of %d bytes is no relay setup"
                        % (func, ptype, len(body)), link.addr)
            return False
        devsid, sid = struct.unpack_from("<II", body, 64)
        link.setup = True
        if args.answer == "silent":
            peerlib.say("RELAY_SETUP", sid, devsid, "-> silent")
            return True
        result = 0 if args.answer == "accept" else args.result
        peerlib.say("RELAY_SETUP", sid, devsid, "->", "accept" if result == 0 else
                    "refuse %d" % result)
        link.sock.sendall(peerlib.build_packet(1, F_TRSP_SETUP, trans, serial, result, body[:200]))
        return True
    if func == F_ACTIVE:
        if len(body) < 32 or body[:32] != b"A" * 32:
            peerlib.bad("RELAY_ACTIVE", "body is not 32 letters A", link.addr)
            return True
        link.active += 1
        peerlib.say("RELAY_ACTIVE", link.active)
        if not args.no_active_echo:
            link.sock.sendall(peerlib.build_packet(1, F_ACTIVE, trans, serial, 0, body[:32]))
        return True
    peerlib.say("RELAY_OTHER 0x%x type %d" % (func, ptype))
    return True


def drain(args, link):
    """False when the connection must close."""
    while len(link.buf) >= 16:
        flag, total = struct.unpack_from("<II", link.buf, 0)
        if flag != peerlib.NET_HEAD_FLAG or total < 40 or total > MAX_PACKET:
            peerlib.bad("RELAY", "broken stream: flag 0x%08x size %d" % (flag, total), link.addr)
            return False
        if len(link.buf) < total:
            return True
        data = bytes(link.buf[:total])
        del link.buf[:total]
        try:
            _, head, body = peerlib.parse_front(data)
        except ValueError as e:
            peerlib.bad("RELAY", str(e), link.addr)
            return False
        if not on_packet(args, link, head, body):
            return False
    return True


def on_udp(udp, data, src):
    if len(data) < 28 + 40 or struct.unpack_from("<I", data)[0] != MAGIC:
        peerlib.bad("UDP", "%d bytes, not a plain packet" % len(data), src)
        return
    try:
        _, head, body = peerlib.parse_front(data[28:])
    except ValueError as e:
        peerlib.bad("UDP", str(e), src)
        return
    _, ptype, func, trans, serial, _, _ = head
    if func != F_TEST or ptype != 0 or len(body) < 96:
        peerlib.bad("UDP", "packet 0x%x type %d of %d bytes" % (func, ptype, len(body)), src)
        return
    code, = struct.unpack_from("<i", body, 92)
    peerlib.say("UDP_TEST", code, "FROM", "%s:%d" % src)
    udp.sendto(plain(peerlib.build_packet(1, F_TEST, trans, serial, 0, body[:96])), src)


def main():
    ap = peerlib.parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--answer", choices=("accept", "silent", "refuse"), default="accept")
    ap.add_argument("--result", type=int, default=1)
    ap.add_argument("--no-active-echo", action="store_true")
    ap.add_argument("--netns", default=None)
    args = ap.parse_args()
    try:
        socket.inet_aton(args.host)
    except OSError:
        ap.error("--host %r is not an IPv4 address" % args.host)
    if args.answer == "refuse" and args.result == 0:
        ap.error("--answer refuse needs a nonzero --result")
    if args.netns:
        peerlib.enter_netns(args.netns)
    peerlib.fail_loudly()
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.host, args.port))
    tcp.listen(16)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.host, args.udp_port))
    peerlib.say("PORT", tcp.getsockname()[1], udp.getsockname()[1])
    links = {}
    while True:
        ready, _, _ = select.select([tcp, udp] + [l.sock for l in links.values()], [], [], 0.2)
        for r in ready:
            if r is tcp:
                s, addr = tcp.accept()
                links[s.fileno()] = Link(s, addr)
                peerlib.say("RELAY_CONNECT FROM", "%s:%d" % addr)
            elif r is udp:
                try:
                    data, src = udp.recvfrom(65536)
                except OSError:
                    continue
                on_udp(udp, data, src)
            else:
                link = links[r.fileno()]
                try:
                    chunk = r.recv(65536)
                except OSError:
                    chunk = b""
                ok = bool(chunk)
                if ok:
                    link.buf += chunk
                    ok = drain(args, link)
                if not ok:
                    peerlib.say("RELAY_CLOSED", "%s:%d" % link.addr)
                    del links[r.fileno()]
                    r.close()


if __name__ == "__main__":
    sys.exit(main())
