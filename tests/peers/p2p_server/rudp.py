"""The server side of the reliable stream over UDP, built by hand from the
28-byte datagram head (little-endian): u32 magic 0xFFABEFC1, u32
destination connection id, u32 source connection id, u32 sequence, u32
acknowledgement, u16 flags, u16 window, u16 Internet checksum over the head
with the field 0, u16 datagram size (head included).

Flags: 0x0010 out-of-band, 0x0020 option, 0x0100 always set, 0x0400
heartbeat (with 0x0800 its answer), 0x0800 ACK, 0x1000 data, 0x2000 RST,
0x4000 SYN, 0x8000 FIN.

Only what a server needs: it answers SYNs (passive opens), takes data in
order (later segments wait, earlier ones are acknowledged again), answers
heartbeats and probes, sends data in segments of at most 512 bytes and
resends what is not acknowledged after 500 ms, and closes with FIN or RST.
"""
import collections
import random
import struct
import time

MAGIC = 0xFFABEFC1
HEAD = 28
F_OOB, F_OPTION, F_RUT, F_HB, F_ACK, F_DATA, F_RST, F_SYN, F_FIN = (
    0x0010, 0x0020, 0x0100, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000)
SEGMENT = 512
RESEND_S = 0.5


def checksum(head):
    s = 0
    for i in range(0, len(head), 2):
        s += head[i] | (head[i + 1] << 8)
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def datagram(dest, src, seq, ack, flags, window=0, payload=b""):
    size = HEAD + len(payload)
    h = bytearray(struct.pack("<IIIIIHHHH", MAGIC, dest, src, seq & 0xFFFFFFFF,
                              ack & 0xFFFFFFFF, flags, window, 0, size))
    struct.pack_into("<H", h, 24, checksum(h))
    return bytes(h) + bytes(payload)


def parse(data):
    """(dest, src, seq, ack, flags, payload); raises ValueError."""
    if len(data) < HEAD:
        raise ValueError("%d bytes, shorter than the 28-byte head" % len(data))
    magic, dest, src, seq, ack, flags, _win, csum, size = struct.unpack_from("<IIIIIHHHH", data)
    if magic != MAGIC:
        raise ValueError("magic 0x%08x" % magic)
    if size != len(data):
        raise ValueError("size field %d, datagram %d" % (size, len(data)))
    h = bytearray(data[:HEAD])
    struct.pack_into("<H", h, 24, 0)
    if checksum(h) != csum:
        raise ValueError("checksum 0x%04x, expected 0x%04x" % (csum, checksum(h)))
    if not flags & F_RUT:
        raise ValueError("flag 0x0100 missing")
    return dest, src, seq, ack, flags, bytes(data[HEAD:])


def seq_lt(a, b):
    return ((a - b) & 0xFFFFFFFF) >= 0x80000000


class Conn:
    def __init__(self, server, addr, peer_id, syn_seq, option):
        self.server = server
        self.addr = addr
        self.peer_id = peer_id
        self.own_id = random.randint(1, 0x7FFFFFFF)
        self.expected = (syn_seq + 1) & 0xFFFFFFFF
        self.next_send = 1
        self.option = option
        self.established = False
        self.closed = False
        self.unacked = collections.deque()  # [seq, payload, last send], in sequence order
        self.unacked_bytes = 0
        self.ahead = {}    # seq -> payload
        self.stream = bytearray()

    def flags(self, f):
        return f | (F_OPTION if self.option else 0)

    def send_ctl(self, f, seq=None, payload=b""):
        self.server.send(self.addr, datagram(self.peer_id, self.own_id,
                                             self.next_send if seq is None else seq,
                                             self.expected, self.flags(f), 65535, payload))

    def send_synack(self):
        self.send_ctl(F_SYN | F_ACK | F_RUT, seq=0)

    def send_bytes(self, data):
        """Queues stream bytes in segments of at most 512 bytes."""
        if self.closed:
            return
        for i in range(0, len(data), SEGMENT):
            self.send_segment(data[i:i + SEGMENT])

    def send_segment(self, payload):
        seq = self.next_send
        self.next_send = (self.next_send + len(payload)) & 0xFFFFFFFF
        self.unacked.append([seq, bytes(payload), time.monotonic()])
        self.unacked_bytes += len(payload)
        self.server.send(self.addr, datagram(self.peer_id, self.own_id, seq, self.expected,
                                             F_DATA | F_ACK | F_RUT, 0, payload))

    def resend(self, now):
        for seg in self.unacked:
            if now - seg[2] >= RESEND_S:
                seg[2] = now
                self.server.send(self.addr, datagram(self.peer_id, self.own_id, seg[0],
                                                     self.expected, F_DATA | F_ACK | F_RUT, 0,
                                                     seg[1]))

    def on_ack(self, ack):
        # Acknowledgements are cumulative: what they cover is at the front.
        while self.unacked and not seq_lt(ack, (self.unacked[0][0] + len(self.unacked[0][1])) & 0xFFFFFFFF):
            self.unacked_bytes -= len(self.unacked.popleft()[1])

    def input(self, seq, ack, flags, payload):
        """Handles one datagram; returns the in-order stream bytes it made."""
        if flags & F_RST:
            self.closed = True
            self.server.closed(self, "rst")
            return b""
        if flags & F_FIN:
            self.expected = (seq + 1) & 0xFFFFFFFF
            self.send_ctl(F_ACK | F_RUT)
            self.closed = True
            self.server.closed(self, "fin")
            return b""
        if flags & F_SYN and not flags & F_ACK:  # a repeated SYN
            self.send_synack()
            return b""
        if not self.established and flags & F_ACK:
            self.established = True
            self.server.established(self)
        if flags & F_HB and not flags & F_ACK:
            self.send_ctl(F_HB | F_ACK | F_RUT)
            return b""
        if flags & F_HB:
            return b""
        got = bytearray()
        if flags & F_DATA and payload:
            if seq == self.expected:
                got += payload
                self.expected = (self.expected + len(payload)) & 0xFFFFFFFF
                while self.expected in self.ahead:
                    p = self.ahead.pop(self.expected)
                    got += p
                    self.expected = (self.expected + len(p)) & 0xFFFFFFFF
            elif seq_lt(self.expected, seq) and len(self.ahead) < 1024:
                self.ahead.setdefault(seq, payload)
            # An ACK is a control packet: it carries the receive space left,
            # all of it, as what came in order was taken at once.
            self.server.send(self.addr, datagram(self.peer_id, self.own_id, self.next_send,
                                                 self.expected, self.flags(F_ACK | F_RUT), 65535))
        if flags & F_ACK:
            self.on_ack(ack)
        return bytes(got)

    def close(self, rst=False):
        if self.closed:
            return
        self.send_ctl((F_RST if rst else F_FIN) | F_RUT)
        self.closed = True
        self.server.closed(self, "rst-sent" if rst else "fin-sent")
