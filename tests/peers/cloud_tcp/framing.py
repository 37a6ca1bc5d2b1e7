"""Stream framing of the cloud servers' TCP links: the 40-byte front on a
byte stream, with the guards a receiver applies.

Built on peerlib (the front's byte table and the shared coding key); shares
nothing with the library under test.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import peerlib  # noqa: E402

NET_HEAD_FLAG = peerlib.NET_HEAD_FLAG
FRONT_SIZE = peerlib.FRONT_SIZE
NET_HEAD_SIZE = peerlib.NET_HEAD_SIZE
HEARTBEAT = 1
REQUEST = 0
RESPONSE = 1
MAX_BUFFERED = 0x1400000  # a receiver gives up on a packet not whole within 20 MiB
KEY = peerlib.KEY
encode = peerlib.encode


class FramingError(Exception):
    pass


class Packet:
    """One packet's fields; body is bytes."""

    __slots__ = ("ptype", "func_id", "trans_id", "serial", "result", "body", "coded")

    def __init__(self, ptype, func_id, trans_id=0, serial=0, result=0, body=b"", coded=False):
        self.ptype = ptype
        self.func_id = func_id
        self.trans_id = trans_id
        self.serial = serial
        self.result = result
        self.body = bytes(body)
        self.coded = coded

    def to_bytes(self):
        return peerlib.build_packet(self.ptype, self.func_id, self.trans_id, self.serial,
                                         self.result, self.body, self.coded)

    def answer(self, result=0, body=b"", coded=None):
        """The response to this request: same function, transaction and serial."""
        return Packet(RESPONSE, self.func_id, self.trans_id, self.serial, result, body,
                      self.coded if coded is None else coded)

    def __repr__(self):
        return ("Packet(type=%d func=0x%x trans=0x%08x serial=%d result=%d len=%d coded=%d)"
                % (self.ptype, self.func_id, self.trans_id, self.serial, self.result,
                   len(self.body), int(self.coded)))


def parse_packet(data):
    """One whole packet (bytes of exactly its size) to a Packet; decodes a
    coded one. Raises FramingError saying what is wrong (for example a body
    length that disagrees with the packet size)."""
    try:
        (_, _, flags), head, body = peerlib.parse_front(data)
    except ValueError as e:
        raise FramingError(str(e))
    _, ptype, func, trans, serial, result, _ = head
    return Packet(ptype, func, trans, serial, result, body, (flags & 6) == 2)


class StreamFramer:
    """Accumulates received bytes and cuts whole packets off the front."""

    def __init__(self, max_buffered=MAX_BUFFERED):
        self.buf = bytearray()
        self.max_buffered = max_buffered

    def feed(self, data):
        """Returns the whole packets now available; raises FramingError on a
        broken net head, a size below 40 or too much buffered."""
        self.buf += data
        out = []
        while len(self.buf) >= NET_HEAD_SIZE:
            flag, total = struct.unpack_from("<II", self.buf, 0)
            if flag != NET_HEAD_FLAG:
                raise FramingError("net head flag 0x%08x" % flag)
            if total < FRONT_SIZE:
                raise FramingError("packet size %d below 40" % total)
            if len(self.buf) < total:
                if len(self.buf) >= self.max_buffered:
                    raise FramingError("%d bytes buffered without a whole packet" % len(self.buf))
                break
            out.append(parse_packet(bytes(self.buf[:total])))
            del self.buf[:total]
        return out


def heartbeat_request(coded=False):
    return Packet(REQUEST, HEARTBEAT, coded=coded)


def with_size(raw, size):
    """The packet bytes with dwPacketSize replaced (a fault)."""
    return raw[:4] + struct.pack("<I", size & 0xFFFFFFFF) + raw[8:]


def with_flag(raw, flag):
    """The packet bytes with the net head flag replaced (a fault)."""
    return struct.pack("<I", flag) + raw[4:]
