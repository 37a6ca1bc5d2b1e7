#!/usr/bin/env python3
"""The common 40-byte packet front and its XOR coding, for the test peers.

Built from the layout table by hand (struct, little-endian); shares nothing
with the library. The 16 coding bytes come from packet_codec_key.hex next to
this file, the same bytes the library is built with.

As a module: build_packet(...), encode(data), parse_front(data) (from
peerlib, where the front lives).
As a command:
  packet_codec.py build TYPE FUNC TRANS SERIAL RESULT BODYHEX [--coded]
      prints the hex of the whole packet
  packet_codec.py key
      prints the key as hex
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peerlib import (FRONT_SIZE, KEY, NET_HEAD_FLAG, VERSION, build_packet,  # noqa: E402,F401
                     encode, load_key, parse_front)


def main(argv):
    if len(argv) >= 2 and argv[1] == "key":
        print(KEY.hex())
        return 0
    if len(argv) >= 8 and argv[1] == "build":
        extra = [a for a in argv[8:] if a != "--coded"]
        if extra:
            print("packet_codec.py: unknown arguments %s" % " ".join(extra), file=sys.stderr)
            return 2
        try:
            ptype, func, trans, serial = (int(a, 0) for a in argv[2:6])
            result = int(argv[6], 0)
            body = bytes.fromhex(argv[7])
        except ValueError as e:
            print("packet_codec.py: %s" % e, file=sys.stderr)
            return 2
        coded = "--coded" in argv[8:]
        print(build_packet(ptype, func, trans, serial, result, body, coded).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
