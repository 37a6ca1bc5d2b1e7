#!/usr/bin/env python3
"""Statistics server simulator (UDP).

  python3 tests/peers/stats_server.py --port 0 [--ack-on N] [--ack-a A] [--ack-b B]
      [--ack-kind good|short|long|result|func|plain]

Prints "PORT <n>", then for every datagram one line
  REPORT <count> ms=<arrival, ms since start> size=<n> flags=<coding flags>
      func=0x.. type=.. trans=0x.. result=.. bodylen=.. number1=.. text1=..
      text2=.. text3=.. number2=.. number3=.. text4=.. text5=.. number4=.. tail=<hex>
(texts as hex), or "BAD <reason>" for a datagram that is not a sound report.
With --ack-on N it answers the Nth report with an acknowledgement of the
chosen kind: good (coded, 864 bytes, result 0, values A and B at 856 and 860),
plain (the same, not coded), short (863 bytes), long (865 bytes),
result (result 1), func (another function id), and prints
  ACK sent kind=<kind> to=<host>:<port>
once it has gone.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import packet_codec  # noqa: E402
import peerlib  # noqa: E402

REPORT_SIZE = 864
FUNC = 0x50202
# Contents behind the 40-byte front, from the report's byte table.
CONTENT = struct.Struct("<I256s128s32sII256s128sH10s")
assert 40 + CONTENT.size == REPORT_SIZE


def text(b):
    return b.split(b"\0", 1)[0].hex() or "-"


def describe(data):
    if len(data) != REPORT_SIZE:
        return "BAD size=%d" % len(data)
    flag, total, zero, flags, zero2 = struct.unpack_from("<IIIHH", data, 0)
    if flag != 0xFFFFFFFF or total != REPORT_SIZE:
        return "BAD front flag=0x%08x total=%d" % (flag, total)
    rest = data[16:]
    if flags & 6 == 2:
        rest = packet_codec.encode(rest)
    ver, ptype, func, trans, serial, result, blen = struct.unpack_from("<HHIIIiI", rest, 0)
    n1, t1, t2, t3, n2, n3, t4, t5, n4, tail = CONTENT.unpack_from(rest, 24)
    return ("size=%d flags=%d zero=%d,%d ver=0x%x func=0x%x type=%d trans=0x%08x serial=%d "
            "result=%d bodylen=%d number1=%d text1=%s text2=%s text3=%s number2=%d "
            "number3=%d text4=%s text5=%s number4=%d tail=%s"
            % (len(data), flags, zero, zero2, ver, func, ptype, trans, serial, result, blen,
               n1, text(t1), text(t2), text(t3), n2, n3, text(t4), text(t5), n4, tail.hex()))


def ack(kind, trans, a, b):
    body = bytearray(REPORT_SIZE - 40)
    struct.pack_into("<II", body, 856 - 40, a, b)
    result = 1 if kind == "result" else 0
    func = FUNC + 1 if kind == "func" else FUNC
    pkt = packet_codec.build_packet(1, func, trans, 0, result, bytes(body), kind != "plain")
    if kind == "short":
        pkt = pkt[:-1]
    elif kind == "long":
        pkt = pkt + b"\0"
    return pkt


def main():
    ap = peerlib.parser(__doc__.splitlines()[1])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ack-on", type=int, default=0)
    ap.add_argument("--ack-a", type=int, default=7)
    ap.add_argument("--ack-b", type=int, default=9)
    ap.add_argument("--ack-kind", default="good",
                    choices=["good", "short", "long", "result", "func", "plain"])
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", a.port))
    print("PORT %d" % s.getsockname()[1], flush=True)
    start = time.monotonic()
    count = 0
    while True:
        data, peer = s.recvfrom(65536)
        count += 1
        ms = int((time.monotonic() - start) * 1000)
        print("REPORT %d ms=%d %s" % (count, ms, describe(data)), flush=True)
        if count == a.ack_on and len(data) >= 40:
            rest = data[16:40]
            if struct.unpack_from("<H", data, 12)[0] & 6 == 2:
                rest = packet_codec.encode(rest)
            trans = struct.unpack_from("<I", rest, 8)[0]
            s.sendto(ack(a.ack_kind, trans, a.ack_a, a.ack_b), peer)
            print("ACK sent kind=%s to=%s:%d" % (a.ack_kind, peer[0], peer[1]), flush=True)


if __name__ == "__main__":
    main()
