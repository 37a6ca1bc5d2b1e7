"""The account server's UDP which-server query (0x30120): one 152-byte
datagram, a 28-byte reliable-UDP head (u32 0xFFABEFC1, zeros, u16 checksum
at 24 over bytes 0..27 computed with the field zero, u16 datagram length
at 26) and one packet with the 40-byte front (length 124, function 0x30120,
the client's transaction id, body length 84: the user id).

Every request is checked (length, head, checksum, front, zero bytes) and
logged as `UDP_WHICH_SERVER user=.. trans=..`; a bad one as BAD_INPUT,
unanswered. The answer carries the same-server flag at 100, a text at 104
and the serving address at 136 (the which-server fields of the TCP call).
Mode `decoys` first sends the answer with another transaction id and the
right one from another port of this host, then the real answer.
"""
import socket
import struct
import threading

MAGIC = 0xFFABEFC1
FUNC = 0x30120


def checksum(data):
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | (data[i + 1] << 8)
    if len(data) % 2:
        total += data[-1]
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def check_request(d):
    if len(d) != 152:
        raise ValueError("datagram of %d bytes" % len(d))
    magic, = struct.unpack_from("<I", d, 0)
    if magic != MAGIC or any(d[4:24]):
        raise ValueError("head 0x%08x or non-zero head bytes" % magic)
    cs, size = struct.unpack_from("<HH", d, 24)
    if size != 152:
        raise ValueError("length field %d" % size)
    if checksum(d[:24] + b"\0\0" + d[26:28]) != cs:
        raise ValueError("checksum 0x%04x wrong" % cs)
    flag, total = struct.unpack_from("<II", d, 28)
    ver, ptype, func, trans = struct.unpack_from("<HHII", d, 44)
    body_len, = struct.unpack_from("<I", d, 64)
    if (flag, total, ver, ptype, func, body_len) != (0xFFFFFFFF, 124, 0x0100, 0, FUNC, 84):
        raise ValueError("front %r" % ((flag, total, ver, ptype, func, body_len),))
    if any(d[36:44]) or any(d[56:64]) or any(d[100:]):
        raise ValueError("non-zero bytes in zero fields")
    user = d[68:100].split(b"\0", 1)[0].decode("utf-8", "replace")
    return user, trans


def answer(req, trans, elsewhere):
    user, _ = check_request(req)
    out = bytearray(req)
    struct.pack_into("<HH", out, 44, 0x0100, 1)
    struct.pack_into("<I", out, 52, trans)
    addr = elsewhere.get(user, "")
    struct.pack_into("<I", out, 100, 0 if addr else 1)
    out[104:136] = ("text-of-" + user).encode()[:31].ljust(32, b"\0")
    out[136:152] = addr.encode()[:15].ljust(16, b"\0")
    struct.pack_into("<H", out, 24, 0)
    struct.pack_into("<H", out, 24, checksum(bytes(out[:28])))
    return bytes(out)


def serve(host, port, elsewhere, mode, log):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((host, 0))

    def loop():
        while True:
            data, src = sock.recvfrom(65536)
            try:
                user, trans = check_request(data)
            except ValueError as e:
                log("BAD_INPUT", "udp which-server from %s:%d: %s" % (src[0], src[1], e))
                continue
            log("UDP_WHICH_SERVER", "user=%s" % user, "trans=%d" % trans)
            if mode == "decoys":
                sock.sendto(answer(data, (trans + 1) & 0xFFFFFFFF, {user: "198.51.100.8"}), src)
                other.sendto(answer(data, trans, {k: "198.51.100.9" for k in [user]}), src)
                log("UDP_DECOYS", "sent")
            sock.sendto(answer(data, trans, elsewhere), src)

    threading.Thread(target=loop, daemon=True).start()
