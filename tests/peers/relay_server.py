#!/usr/bin/env python3
"""Relay server simulator: the TCP relay and the UDP relay end of device
sessions.

  python3 tests/peers/relay_server.py [--host 127.0.0.1] [--port 0]
      [--udp-port 0] [--answer accept|silent|refuse] [--result N] [--no-active-echo]
      [--link-result N] [--bridge ADDR:PORT] [--push SIZES] [--active-request]
      [--flood-active N:SIZE] [--netns NAME]

TCP: the first packet of a connection must be TRSP_HMA_SETUP_TCP_CONNECT
(0x160101; 40-byte front, body 200: char[64] session flag, u32 the device
side's session id, u32 session id, 0). It is answered with the same
function id as packet type 1 and result 0 (--answer accept), result
--result (refuse), or not at all (silent). Later packets: STCP_ACTIVE_MSG
(0x120106, body 32 bytes of 'A') is counted and echoed as packet type 1
(unless --no-active-echo); others are logged. A broken
stream (bad net head flag, size below 40 or above 0x13FFFFF) closes the
connection.

UDP: STCP_SEND_TEST_MSG (0x120002) requests in plain datagrams (28-byte
head, then the packet) are answered unchanged as packet type 1: the relay
stands in for the device it relays. Datagrams of the reliable stream (the
0x0100 flag) open and carry reliable-UDP connections (devlink.RudpLinks),
each the carrier of one logic link, handled as below (links over the UDP
relay).

After the setup the relay also plays the device's end of the logic links
the bus opens over that connection (tests/peers/devlink.py; function group
0x12, 40-byte front, fields little-endian):
  0x120101 STCP_TCP_CONNECT request (body 36: u32 bus connection id,
    char[16] address, u16 port, u16 second port, byte flags, 11 zeros) is
    answered as packet type 1 with result --link-result, body 36: +0 the
    bus id, +32 the device side's id (0x5000 + the link's number).
  0x120103 STCP_SEND_DATA request (body: u32 receiver id, u32 sender id,
    u32 n, u32 word, n bytes) goes to the link's --bridge TCP connection
    (one per link, opened on the link's connect), or without --bridge is
    echoed back as STCP_SEND_DATA requests; what the bridge sends comes back
    the same way. An answer of 56 bytes is the bus's acknowledgement.
  0x120105 STCP_REQU_CLEAR_CACHE request (body 12: device id, bus id, step)
    is answered as packet type 1 with step 1; the bus confirms with step 2.
  0x120102 STCP_TCP_DISCONNECT request closes the link (and its bridge) and
    is answered unchanged as packet type 1.
--push SIZES (comma list) sends, once a link is up, one STCP_SEND_DATA of
each size (bytes i % 251); a size written hN sends a packet of the bare
56-byte head announcing N bytes. --active-request sends one STCP_ACTIVE_MSG
request after the setup.

--flood-active N:SIZE (a relay that never reads): once the setup is
accepted, sends N STCP_ACTIVE_MSG requests with SIZE-byte bodies (letters
'F') at full rate and from then on never reads that connection.

--netns NAME enters that network namespace (/run/netns/NAME) first.

Prints "PORT <tcp port> <udp port>", then one line per event:
  RELAY_CONNECT FROM <addr>:<port>
  RELAY_SETUP <session id> <devsid> -> accept|refuse N|silent
  RELAY_ACTIVE <n>                   keep-alives so far on that connection
  RELAY_OTHER 0x<func> type <t>
  RELAY_CLOSED <addr>:<port>
  UDP_TEST <code> FROM <addr>:<port>
  LINK_CONNECT <bus id> <addr>:<port> <port2> FLAGS 0x<byte> -> <dev id> RESULT <n>
  LINK_DATA <dev id> <n>             stream bytes from the bus
  LINK_ACK <bus id> <count>          the bus's acknowledgement (our head, +8 the count)
  LINK_CLEAR <dev id> STEP <s>       a clear-cache message of the bus
  LINK_DISCONNECT <dev id>           the bus closed the link
  LINK_BRIDGE_CLOSED <dev id>        the bridge target closed: the device closes the link
  RELAY_ACTIVE_ANSWER                the bus answered our keep-alive
  RELAY_FLOOD_DONE <n>               --flood-active: all n requests written
  RUDP_SYN / RUDP_UP / RUDP_CLOSED <id> ...   reliable-UDP connections (devlink.py)
  BAD ...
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
F_TEST = 0x120002
F_ACTIVE = 0x120106
F_TRSP_SETUP = 0x160101


def plain(pkt):
    return struct.pack("<IIIIIHHHH", MAGIC, 0, 0, 0, 0, 0, 0, 0, 28 + len(pkt)) + pkt


class Link(devlink.Carrier):
    def __init__(self, sock, addr):
        super().__init__(sock.sendall, addr)
        self.sock = sock
        self.setup = False
        self.active = 0
        self.deaf = False  # --flood-active: never read again


def push_sizes(text):
    out = []
    for part in text.split(","):
        head_only = part.startswith("h")
        try:
            n = int(part[1:] if head_only else part)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a size" % part)
        if n < 0 or n > devlink.MAX_PACKET - 56:
            raise argparse.ArgumentTypeError("size %d outside 0..%d" % (n, devlink.MAX_PACKET - 56))
        out.append((head_only, n))
    return out


def flood_spec(text):
    n, sep, size = text.partition(":")
    try:
        n, size = int(n), int(size)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not N:SIZE" % text)
    if not sep or not 0 < n <= 100000 or not 0 <= size <= devlink.MAX_PACKET - 40:
        raise argparse.ArgumentTypeError("N:SIZE %r outside 1..100000 : 0..%d"
                                         % (text, devlink.MAX_PACKET - 40))
    return n, size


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
        if result == 0 and args.active_request:
            link.sock.sendall(peerlib.build_packet(0, F_ACTIVE, 7, 7, 0, b"B" * 32))
        if result == 0 and args.flood_active:
            n, size = args.flood_active
            link.deaf = True
            pkt = peerlib.build_packet(0, F_ACTIVE, 9, 9, 0, b"F" * size)
            for _ in range(n):
                link.sock.sendall(pkt)
            peerlib.say("RELAY_FLOOD_DONE", n)
        return True
    if func == F_ACTIVE and ptype == 1:
        peerlib.say("RELAY_ACTIVE_ANSWER")
        return True
    if devlink.on_link_packet(args.links, link, head, body):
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
    return devlink.drain(link, lambda head, body: on_packet(args, link, head, body), "RELAY")


def addr_port(text):
    a, sep, p = text.rpartition(":")
    try:
        socket.inet_aton(a)
        port = int(p)
    except (OSError, ValueError):
        raise argparse.ArgumentTypeError("%r is not ADDR:PORT" % text)
    if not sep or not 0 < port <= 65535:
        raise argparse.ArgumentTypeError("%r is not ADDR:PORT" % text)
    return a, port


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
    ap.add_argument("--link-result", type=int, default=0)
    ap.add_argument("--bridge", type=addr_port, default=None)
    ap.add_argument("--push", type=push_sizes, default=None)
    ap.add_argument("--active-request", action="store_true")
    ap.add_argument("--flood-active", type=flood_spec, default=None, metavar="N:SIZE")
    ap.add_argument("--netns", default=None)
    args = ap.parse_args()
    try:
        socket.inet_aton(args.host)
    except OSError:
        ap.error("--host %r is not an IPv4 address" % args.host)
    if args.answer == "refuse" and args.result == 0:
        ap.error("--answer refuse needs a nonzero --result")
    args.links = devlink.Options(args.link_result, args.bridge, args.push)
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
    udp_links = devlink.RudpLinks(udp, args.links)
    while True:
        socks = ([tcp, udp] + [l.sock for l in links.values() if not l.deaf] +
                 devlink.bridge_sockets())
        ready, _, _ = select.select(socks, [], [], 0.05)
        for r in ready:
            if r.fileno() in devlink.BRIDGES:
                devlink.on_bridge_readable(r)
                continue
            if r is tcp:
                s, addr = tcp.accept()
                links[s.fileno()] = Link(s, addr)
                peerlib.say("RELAY_CONNECT FROM", "%s:%d" % addr)
            elif r is udp:
                try:
                    data, src = udp.recvfrom(65536)
                except OSError:
                    continue
                if devlink.is_rudp(data):
                    udp_links.input(data, src)
                else:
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
                    devlink.close_carrier(link)
                    peerlib.say("RELAY_CLOSED", "%s:%d" % link.addr)
                    del links[r.fileno()]
                    r.close()
        udp_links.tick(time.monotonic())


if __name__ == "__main__":
    sys.exit(main())
