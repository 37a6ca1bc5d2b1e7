#!/usr/bin/env python3
"""Golden bytes of the bus messages, built with struct from the layout
tables alone (not through the library), one line per message:
<name> <hex>. The C++ test encodes the same values and compares."""
import struct


def s(text, size):
    b = text.encode()
    return b[:size - 1].ljust(size, b"\0")


def net(mtype, kind, result, body):
    return struct.pack("<IIIiI", mtype, kind, 0, result, len(body)) + body


def order(oid, kind, trans, vendor, result, body):
    return struct.pack("<IIIIiI", oid, kind, trans, vendor, result, len(body)) + body


def media_head(words):
    return struct.pack("<16I", *words)


MEDIA = [0, 1700000000, 10, 1920, 1080, 0x1234, 25, 1, 21, 16, 8000, 1, 0, 7, 60, 0]

msgs = {}
# NET_TCP_CONNECT request: options = mode 5, device flag, extra port 3, alt 2.
options = 5 | 8 | (3 << 4) | (2 << 8)
msgs["tcp_connect_req"] = net(1, 0, 0, s("ZV0123456789", 32) + s("192.168.1.20", 128) +
                              struct.pack("<HHIHHIIIII", 8000, 8001, 77, options, 0, 0, 0, 0, 0, 1))
# Final answer: kind 1, result 1003, bus id 0x10002, state 2, detail 0.
msgs["tcp_connect_ans"] = net(1, 1, 1003, s("", 32) + s("cam.example.net", 128) +
                              struct.pack("<HHIHHIIIII", 554, 0, 9, 0, 0, 0, 0x10002, 2, 0, 0))
msgs["tcp_disconnect"] = net(2, 0, 0, struct.pack("<II", 77, 0x10002))
msgs["redirect"] = net(4, 0, 0, struct.pack("<II", 5, 6))
msgs["clear_cache"] = net(5, 0, 0, struct.pack("<II", 7, 8))
msgs["send_data"] = net(3, 0, 0, struct.pack("<IIII", 77, 0x10002, 5, 0) + b"hello")
msgs["recv_data"] = net(3, 0, 0, struct.pack("<IIII", 3, 4, 3, 4096) + b"\x01\x02\x03")
msgs["switch_mode"] = net(6, 0, 0, struct.pack("<IIi", 77, 0x10002, 2))
msgs["oob_recv"] = net(10, 0, 0, struct.pack("<III", 1, 2, 4) + b"\xde\xad\xbe\xef")
msgs["recv_media_frame"] = net(12, 0, 0, struct.pack("<III", 1, 2, 60 + 3) +
                               media_head(MEDIA)[:60] + b"abc")
# Order messages.
msgs["order_head"] = order(0x210, 0, 0x80000005, 1009, 0, struct.pack("<Iii", 42, -1, 0))
msgs["media_data"] = order(0x2A0, 0, 0, 1009, 0, struct.pack("<I", 42) +
                           media_head(MEDIA[:15] + [4]) + b"\x00\x00\x00\x01")
msgs["alarm_data"] = order(0x2A1, 0, 0, 2060, 0, struct.pack("<I", 42) + s("motion", 32) +
                           struct.pack("<i", 3) + struct.pack("<HHBBBBi", 2024, 2, 29, 23, 59, 58, 0) +
                           struct.pack("<i", -5) + s("Motion on channel 1", 512) +
                           struct.pack("<II", 0x11, 0x22))
msgs["notify_disconnect"] = order(0x2A2, 0, 0, 1009, 0, struct.pack("<Ii", 42, 1005) +
                                  s("link closed", 64))
msgs["p2pport_data"] = order(0x2A3, 0, 0, 1010, 0, struct.pack("<II", 42, 0) + b"xyz")
msgs["download_data"] = order(0x301, 2, 0, 1009, 0, struct.pack("<II", 42, 9) +
                              media_head(MEDIA[:15] + [2]) + b"\xff\xee")
msgs["download_state"] = order(0x302, 2, 0, 1009, 0, struct.pack("<IIII", 42, 9, 1, 2))
msgs["dev_state_notify"] = order(0x151, 2, 0, 0, 0, s("ZVDEVICE0001", 32) + struct.pack("<i", 1))
msgs["conn_srv_info"] = order(0x152, 2, 0, 0, 0, s("10.1.2.3", 16) + struct.pack("<HH", 8200, 8300) +
                              s("10.1.2.4", 16) + s("flag-xyz", 32) + struct.pack("<ii", 3, -1))
msgs["query_dev_state_req"] = order(0x101, 0, 0x80000001, 0, 0, struct.pack("<ii", 2, 0) +
                                    s("DEV-A", 32) + struct.pack("<I", 0) +
                                    s("DEV-B", 32) + struct.pack("<I", 0))
msgs["query_dev_state_ans"] = order(0x101, 1, 0x80000001, 0, 0, struct.pack("<ii", 1, 7) +
                                    s("DEV-A", 32) + struct.pack("<I", 1))

for name, data in msgs.items():
    print(name, data.hex())
