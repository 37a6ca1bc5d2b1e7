#!/usr/bin/env python3
"""Reads the account-server queries out of a capture, the lines of
`tshark -T fields -e ip.dst -e udp.dstport -e udp.payload`, and prints one
JSON object per query datagram, in capture order:

  {"dst": "127.0.0.2", "dport": 18301, "len": 248, "checksum_ok": true,
   "head_ok": true, "front_ok": true, "func": 1310725, "user": "..",
   "text": "..", "trans": 0}

Checked from the byte tables, independently of the library: the 28-byte
reliable-UDP head (u32 0xFFABEFC1, zero bytes 4..23, u16 RFC 1071 checksum
at 24 over bytes 0..27 taken with the field zero, u16 length at 26), the
40-byte front at 28 (0xFFFFFFFF, length - 28, version 0x0100, request, the
function id, body length - 68) and the body's user id at 68.

  read_auth_queries.py FILE [--port N]
"""
import argparse
import json
import struct
import sys


def checksum(data):
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | (data[i + 1] << 8)
    if len(data) % 2:
        total += data[-1]
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def datagrams(lines):
    """(destination, port, payload) of each line "ADDR<TAB>PORT<TAB>HEX"."""
    for line in lines:
        parts = line.strip().split("\t")
        if len(parts) != 3 or not parts[1].isdigit():
            continue
        yield parts[0], int(parts[1]), bytes.fromhex(parts[2].replace(":", ""))


def describe(dst, dport, d):
    out = {"dst": dst, "dport": dport, "len": len(d)}
    if len(d) < 68:
        out.update(head_ok=False, front_ok=False, checksum_ok=False)
        return out
    magic, = struct.unpack_from("<I", d, 0)
    cs, size = struct.unpack_from("<HH", d, 24)
    out["checksum_ok"] = checksum(d[:24] + b"\0\0" + d[26:28]) == cs
    out["head_ok"] = magic == 0xFFABEFC1 and not any(d[4:24]) and size == len(d)
    flag, total = struct.unpack_from("<II", d, 28)
    ver, ptype, func, trans = struct.unpack_from("<HHII", d, 44)
    body_len, = struct.unpack_from("<I", d, 64)
    out["front_ok"] = (flag == 0xFFFFFFFF and total == len(d) - 28 and ver == 0x0100 and
                       ptype == 0 and body_len == len(d) - 68 and not any(d[36:44]))
    out.update(func=func, trans=trans, user=text(d[68:100]),
               text=text(d[100:132]) if len(d) >= 132 else "")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    ap.add_argument("--port", type=int, default=0, help="only datagrams to this port")
    a = ap.parse_args()
    with open(a.file, encoding="ascii", errors="replace") as f:
        lines = f.readlines()
    try:
        for dst, dport, payload in datagrams(lines):
            if a.port and dport != a.port:
                continue
            print(json.dumps(describe(dst, dport, payload), sort_keys=True))
    except ValueError as e:
        print("BAD capture: %s" % e, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
