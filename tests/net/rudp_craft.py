#!/usr/bin/python3
"""Crafts malformed reliable-UDP datagrams with scapy and reports the answers.

  rudp_craft.py --dst-port P --dest-id D --src-id S

Sends to 127.0.0.1:P, from a UDP socket of its own (whose port is the
crafted datagrams' source port), five datagrams built by hand from the
28-byte head layout (u32 magic 0xFFABEFC1, u32 destination id, u32 source
id, u32 sequence, u32 acknowledgement, u16 flags, u16 window, u16 Internet
checksum over the head with the field 0, u16 datagram size):
  size     a FIN whose size field is one less than its length
  checksum a FIN whose checksum is off by one
  norut    a FIN without the 0x0100 flag
  unknown  a sound FIN to an id that does not exist (0x01020304 from 0x0a0b0c0d)
  rst      a sound RST with the given ids (sequence and acknowledgement 1)
and prints one line per case: "CASE <name> NONE" or
"CASE <name> REPLY <dest hex> <src hex> <flags hex> <len>".
"""
import argparse
import socket
import struct
import sys

from scapy.all import IP, UDP, Raw, conf, send  # noqa: E402
from scapy.supersocket import L3RawSocket  # noqa: E402


def checksum(head):
    s = 0
    for i in range(0, len(head), 2):
        s += head[i] | (head[i + 1] << 8)
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def head(dest, src, seq, ack, flags, size, payload=b"", fix=0):
    h = bytearray(struct.pack("<IIIIIHHHH", 0xFFABEFC1, dest, src, seq, ack, flags, 0, 0, size))
    struct.pack_into("<H", h, 24, (checksum(h) + fix) & 0xFFFF)
    return bytes(h) + payload


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dst-port", type=int, required=True)
    ap.add_argument("--dest-id", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--src-id", type=lambda v: int(v, 0), required=True)
    args = ap.parse_args()
    conf.L3socket = L3RawSocket
    conf.verb = 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.4)
    sport = s.getsockname()[1]
    d, i = args.dest_id, args.src_id
    cases = [
        ("size", head(d, i, 1, 1, 0x8100, 28) + b"\0"),
        ("checksum", head(d, i, 1, 1, 0x8100, 28, fix=1)),
        ("norut", head(d, i, 1, 1, 0x8000, 28)),
        ("unknown", head(0x01020304, 0x0A0B0C0D, 5, 6, 0x8100, 28)),
        ("rst", head(d, i, 1, 1, 0x2100, 28)),
    ]
    for name, data in cases:
        send(IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=sport, dport=args.dst_port) /
             Raw(load=data))
        try:
            r, _ = s.recvfrom(2048)
            dest, src = struct.unpack_from("<II", r, 4)
            flags, = struct.unpack_from("<H", r, 20)
            print("CASE %s REPLY %08x %08x %04x %d" % (name, dest, src, flags, len(r)), flush=True)
        except socket.timeout:
            print("CASE %s NONE" % name, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
