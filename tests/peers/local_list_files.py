#!/usr/bin/env python3
"""Local-list files of every generation, built from their byte tables.

    local_list_files.py              print the golden files, one "<name> <hex>" line each
    local_list_files.py --read DIR   decode the generation-4 list files in DIR (JSON out)

Generation 4 (current): 32-byte head {u32 0xFFAABBCC, u32 data length,
u16 checksum, u16 file version, u32 record count, 16 zero bytes}, then the
records; the whole image XORed with the library's mask byte. Generation 3:
12-byte head {flag, length, checksum, u16}, same mask. Generation 1: the bare
records. The checksum is the RFC 1071 one's-complement sum over little-endian
16-bit words.
"""
import json
import os
import struct
import sys

MASK = 0x6B
FLAG = 0xFFAABBCC


def checksum(data):
    total = 0
    n = len(data) - len(data) % 2
    for i in range(0, n, 2):
        total += data[i] + data[i + 1] * 256
    if len(data) % 2:
        total += data[-1]
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def scramble(b):
    return bytes(x ^ MASK for x in b)


def text(s, width):
    raw = s.encode("utf-8")
    if len(raw) >= width:
        raise ValueError("text %r does not fit %d bytes" % (s, width))
    return raw + b"\0" * (width - len(raw))


def image4(data, version, count, csum=None):
    c = (checksum(data) if data else 0) if csum is None else csum
    head = struct.pack("<IIHHI16x", FLAG, len(data), c, version, count)
    return scramble(head + data)


def image3(data, csum=None):
    c = (checksum(data) if data else 0) if csum is None else csum
    return scramble(struct.pack("<IIHH", FLAG, len(data), c, 0) + data)


def conn(vendor, devid, ip, port, user, pwd, ch, stream):
    return ("VendorId=%d,DevId=%s,DevIp=%s,DevPort=%d,DevUserName=%s,DevUserPwd=%s,"
            "DevChNo=%d,DevStreamNo=%d" % (vendor, devid, ip, port, user, pwd, ch, stream))


def dev4(d):
    return (text(d["id"], 32) + struct.pack("<II", d["type"], d["vendor"]) +
            text(d["conn"], 256) + struct.pack("<III", d["mode"], d["w1"], d["w2"]) +
            text(d["cloud"], 32) + struct.pack("<II4x", d["online"], d["time"]))


def dev3(d):
    return (text(d["id"], 32) + struct.pack("<II", d["type"], d["vendor"]) +
            text(d["conn"], 128) + struct.pack("<III", d["mode"], d["w1"], d["w2"]) +
            text(d["cloud"], 32) + struct.pack("<II4x", d["online"], d["time"]))


def dev1(d):
    return (text(d["id"], 32) + struct.pack("<II", d["type"], d["vendor"]) +
            text(d["conn"], 128) + struct.pack("<III4x", d["mode"], d["w1"], d["w2"]))


def node4(n):
    return (struct.pack("<III", n["id"], n["type"], n["parent"]) + text(n["name"], 128) +
            text(n["dev"], 32) + b"\0" * 8)


def node3(n):
    return (struct.pack("<III", n["id"], n["type"], n["parent"]) + text(n["name"], 32) +
            text(n["dev"], 32) + b"\0" * 4)


DEVS = [
    {"id": "256", "type": 0, "vendor": 1001, "mode": 2, "w1": 7, "w2": 9,
     "conn": conn(1001, "CLOUD0001", "", 0, "admin", "pw1", 2, 0), "cloud": "CLOUD0001",
     "online": 0, "time": 0},
    {"id": "300", "type": 1, "vendor": 1001, "mode": 2, "w1": 0, "w2": 0,
     "conn": conn(1001, "CLOUD0001", "", 0, "admin", "pw1", 0, 0), "cloud": "CLOUD0001",
     "online": 0, "time": 0},
    {"id": "301", "type": 1, "vendor": 1001, "mode": 2, "w1": 0, "w2": 0,
     "conn": conn(1001, "CLOUD0001", "", 0, "admin", "pw1", 1, 0), "cloud": "CLOUD0001",
     "online": 0, "time": 0},
]
NODES = [
    {"id": 0x00010001, "type": 0, "parent": 0, "name": "Shop", "dev": ""},
    {"id": 0x00020001, "type": 1, "parent": 0x00010001, "name": "Front DVR", "dev": "256"},
    {"id": 0x00030001, "type": 2, "parent": 0x00020001, "name": "Front DVR 1", "dev": "300"},
    {"id": 0x00040001, "type": 2, "parent": 0x00020001, "name": "Front DVR 2", "dev": "301"},
]


def golden():
    d4 = b"".join(dev4(d) for d in DEVS)
    n4 = b"".join(node4(n) for n in NODES)
    d3 = b"".join(dev3(d) for d in DEVS)
    n3 = b"".join(node3(n) for n in NODES)
    d1 = b"".join(dev1(d) for d in DEVS)
    out = {
        "v4_dev": image4(d4, 259, len(DEVS)),
        "v4_node": image4(n4, 259, len(NODES)),
        "v4old_dev": image4(d3, 258, len(DEVS)),
        "v4old_node": image4(n3, 258, len(NODES)),
        "v3_dev": image3(d3),
        "v3_node": image3(n3),
        "v1_dev": d1,
        "v1_node": n3,
        "v4_dev_badsum": image4(d4, 259, len(DEVS), csum=checksum(d4) ^ 0x0101),
        "v4_node_v260": image4(n4, 260, len(NODES)),
        "v4_dev_badcount": image4(d4, 259, len(DEVS) + 1),
        "v4_empty": image4(b"", 259, 0),
        "v4_badflag": scramble(struct.pack("<IIHHI16x", 0xFFAABBCD, 0, 0, 259, 0)),
        # A node that is its own parent and two that are each other's.
        "v4_node_cycle": image4(b"".join(node4(n) for n in [
            {"id": 0x00010001, "type": 0, "parent": 0x00010001, "name": "Self", "dev": ""},
            {"id": 0x00020001, "type": 0, "parent": 0x00030001, "name": "A", "dev": ""},
            {"id": 0x00030001, "type": 0, "parent": 0x00020001, "name": "B", "dev": ""},
        ]), 259, 3),
    }
    for name, data in out.items():
        print(name, data.hex())


def unmask_image4(raw):
    img = scramble(raw)
    if len(img) < 32:
        raise ValueError("image of %d bytes" % len(img))
    flag, length, csum, version, count = struct.unpack_from("<IIHHI", img, 0)
    if flag != FLAG:
        raise ValueError("flag %08x" % flag)
    if any(img[16:32]):
        raise ValueError("head bytes 16..31 not zero")
    data = img[32:]
    if length != len(data):
        raise ValueError("length field %d, data %d" % (length, len(data)))
    if csum != (checksum(data) if data else 0):
        raise ValueError("checksum %04x" % csum)
    return version, count, data


def cstr(b):
    return b.split(b"\0", 1)[0].decode("utf-8")


def read_dir(folder):
    res = {}
    for fname, size in (("npc_mpi_mon_v4_local_dev_list.dat", 352),
                        ("npc_mpi_mon_v4_local_node_list.dat", 180)):
        path = os.path.join(folder, fname)
        # The file service makes an empty file when a missing one is read.
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            continue
        mode = os.stat(path).st_mode & 0o777
        version, count, data = unmask_image4(open(path, "rb").read())
        if len(data) != count * size:
            raise ValueError("%s: %d bytes for %d records" % (fname, len(data), count))
        recs = []
        for i in range(count):
            r = data[i * size:(i + 1) * size]
            if size == 352:
                if any(r[348:352]):
                    raise ValueError("device record tail not zero")
                recs.append({"id": cstr(r[0:32]), "type": struct.unpack_from("<I", r, 32)[0],
                             "vendor": struct.unpack_from("<I", r, 36)[0],
                             "conn": cstr(r[40:296]), "mode": struct.unpack_from("<I", r, 296)[0],
                             "cloud": cstr(r[308:340])})
            else:
                if any(r[172:180]):
                    raise ValueError("node record tail not zero")
                nid, ntype, parent = struct.unpack_from("<III", r, 0)
                recs.append({"id": nid, "type": ntype, "parent": parent,
                             "name": cstr(r[12:140]), "dev": cstr(r[140:172])})
        res["dev" if size == 352 else "node"] = {"version": version, "mode": oct(mode),
                                                 "records": recs}
    print(json.dumps(res, ensure_ascii=False))


def main(argv):
    if len(argv) == 1:
        golden()
        return 0
    if len(argv) == 3 and argv[1] == "--read":
        try:
            read_dir(argv[2])
        except (ValueError, OSError, struct.error) as e:
            print("BAD_INPUT %s" % e, file=sys.stderr)
            return 1
        return 0
    print("usage: local_list_files.py [--read DIR]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
