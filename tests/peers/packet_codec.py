#!/usr/bin/env python3
"""The common 40-byte packet front and its XOR coding, for the test peers.

Built from the layout table by hand (struct, little-endian); shares nothing
with the library. The 16 coding bytes come from packet_codec_key.hex next to
this file, the same bytes the library is built with.

As a module: build_packet(...), encode(data), parse_front(data).
As a command:
  packet_codec.py build TYPE FUNC TRANS SERIAL RESULT BODYHEX [--coded]
      prints the hex of the whole packet
  packet_codec.py key
      prints the key as hex
"""
import os
import struct
import sys

NET_HEAD_FLAG = 0xFFFFFFFF
FRONT_SIZE = 40
VERSION = 0x0100


def load_key():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packet_codec_key.hex")
    with open(path) as f:
        key = bytes.fromhex(f.read().strip())
    if len(key) != 16:
        raise ValueError("packet_codec_key.hex must hold 16 bytes")
    return key


KEY = load_key()


def encode(data):
    """XOR with the key table; index 0 is data[0]. Its own inverse."""
    return bytes(b ^ KEY[i % 16] for i, b in enumerate(data))


def build_packet(ptype, func_id, trans_id, serial, result, body=b"", coded=False):
    total = FRONT_SIZE + len(body)
    flags = 2 if coded else 0
    net = struct.pack("<IIIHH", NET_HEAD_FLAG, total, 0, flags, 0)
    head = struct.pack("<HHIIIiI", VERSION, ptype, func_id, trans_id, serial, result, len(body))
    rest = head + body
    return net + (encode(rest) if coded else rest)


def parse_front(data):
    """Returns (net fields, head fields, body) of one whole packet; decodes
    when the flags say so. Raises ValueError on a broken front."""
    if len(data) < FRONT_SIZE:
        raise ValueError("short packet")
    flag, total, _, flags, _ = struct.unpack_from("<IIIHH", data, 0)
    if flag != NET_HEAD_FLAG or total < FRONT_SIZE or total > len(data):
        raise ValueError("broken front")
    rest = data[16:total]
    if flags & 6 == 2:
        rest = encode(rest)
    head = struct.unpack_from("<HHIIIiI", rest, 0)
    if head[6] != total - FRONT_SIZE:
        raise ValueError("body length disagrees with the packet size")
    return (flag, total, flags), head, rest[24:]


def main(argv):
    if len(argv) >= 2 and argv[1] == "key":
        print(KEY.hex())
        return 0
    if len(argv) >= 8 and argv[1] == "build":
        ptype, func, trans, serial = (int(a, 0) for a in argv[2:6])
        result = int(argv[6], 0)
        body = bytes.fromhex(argv[7])
        coded = "--coded" in argv[8:]
        print(build_packet(ptype, func, trans, serial, result, body, coded).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
