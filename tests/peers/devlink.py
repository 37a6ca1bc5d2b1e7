"""The device's end of logic links, shared by the relay simulator (its TCP
relay connections and its UDP relay port) and the device agent (its punched
UDP port). Built by hand from the layouts (40-byte front, bodies
little-endian); shares nothing with the library under test.

A carrier is one byte stream to the bus: a relay TCP connection (every link
of the session on it) or one reliable-UDP connection (one link on it). Its
packets, function group 0x12:
  0x120101 STCP_TCP_CONNECT request (body 36: u32 bus connection id,
    char[16] address, u16 port, u16 second port, byte flags, 11 zeros) is
    answered as packet type 1 with result link_result, body 36: +0 the bus
    id, +32 the device side's id (0x5000 + the link's number).
  0x120103 STCP_SEND_DATA request (body: u32 receiver id, u32 sender id,
    u32 n, u32 word, n bytes) goes to the link's bridge TCP connection (one
    per link, opened on the link's connect), or without a bridge is echoed
    back as STCP_SEND_DATA requests; what the bridge sends comes back the
    same way. An answer is the bus's acknowledgement. A bridge is read only
    while less than BRIDGE_BACKLOG bytes sent on its carrier wait for the
    bus's acknowledgement (reliable UDP), as a device's own stack holds back
    a sender the network does not take.
  0x120105 STCP_REQU_CLEAR_CACHE request (body 12: device id, bus id, step)
    is answered as packet type 1 with step 1; the bus confirms with step 2.
  0x120102 STCP_TCP_DISCONNECT request closes the link (and its bridge) and
    is answered unchanged as packet type 1.

Reliable UDP (RudpLinks): the passive side of the 28-byte-head stream of
p2p_server/rudp.py, one link end per connection, plus its out-of-band
datagrams: a media mode announcement (byte 5, byte 1, u16 0, u32 mode) is
answered with the confirmation (byte 5, three zeros) and, with a media clip,
starts the clip on that connection, one frame every 1/fps s (never two
back to back), as video packets: 24-byte head (+0 byte
1, +4 u32 frame number, +8 u16 packet count, +10 u16 packet index, +12 byte
codec 1 (H.264), +13 byte frame type (1 I, 2 P), +14 byte frame rate, +16
u16 width, +18 u16 height, +20 u32 time stamp = the frame's index in the
clip), then at most part bytes of the access unit.

Lines (peerlib.say):
  LINK_CONNECT <bus id> <addr>:<port> <port2> FLAGS 0x<byte> -> <dev id> RESULT <n>
  LINK_DATA <dev id> <n>             stream bytes from the bus
  LINK_ACK <bus id> <count>          the bus's acknowledgement (our head, +8 the count)
  LINK_CLEAR <dev id> STEP <s>       a clear-cache message of the bus
  LINK_DISCONNECT <dev id>           the bus closed the link
  LINK_BRIDGE_CLOSED <dev id>        the bridge target closed: the device closes the link
  LINK_BRIDGE_ERROR <dev id> <error>  sending to the bridge target failed (reset): then closed as above
  RUDP_SYN / RUDP_UP / RUDP_CLOSED <own id> <why>   reliable-UDP connections
  MEDIA_MODE <mode> FROM <addr>:<port>   an announcement (answered)
  MEDIA_START <frames> / MEDIA_DONE <frames> <datagrams>   a clip sent
  BAD ...
"""
import socket
import struct
import time
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "p2p_server"))
import peerlib  # noqa: E402
import rudp  # noqa: E402

F_CONNECT = 0x120101
F_DISCONNECT = 0x120102
F_SEND = 0x120103
F_CLEAR = 0x120105
MAX_PACKET = 0x13FFFFF  # the largest packet a link carries
BRIDGE_BACKLOG = 64 * 1024  # unacknowledged bytes past which bridges wait
OOB_VIDEO = 1
OOB_MODE = 5
OOB_REPORT = 7
VIDEO_HEAD = 24


class Options:
    def __init__(self, link_result=0, bridge=None, push=None):
        self.link_result = link_result
        self.bridge = bridge
        self.push = push or []


class Carrier:
    """One byte stream to the bus; send(bytes) writes to it."""

    def __init__(self, send, addr, backlog=lambda: 0):
        self.send = send
        self.backlog = backlog  # () -> bytes sent, not yet acknowledged
        self.addr = addr
        self.buf = bytearray()
        self.links = {}  # device side's id -> DevLink


class DevLink:
    def __init__(self, bus_id, dev_id):
        self.bus_id = bus_id
        self.dev_id = dev_id
        self.bridge = None


NEXT_DEV_ID = [0x5000]
BRIDGES = {}  # bridge socket fileno -> (Carrier, DevLink)


def send_data(carrier, dl, data, announced=None):
    n = len(data) if announced is None else announced
    body = struct.pack("<IIII", dl.bus_id, dl.dev_id, n, 0) + data
    carrier.send(peerlib.build_packet(0, F_SEND, 0, 0, 0, body))


def close_link(carrier, dl):
    if dl.bridge is not None:
        BRIDGES.pop(dl.bridge.fileno(), None)
        dl.bridge.close()
        dl.bridge = None
    carrier.links.pop(dl.dev_id, None)


def close_carrier(carrier):
    for dl in list(carrier.links.values()):
        close_link(carrier, dl)


def on_link_packet(opts, carrier, head, body):
    """Handles one device-link packet; False when func is none of them."""
    _, ptype, func, trans, serial, _, _ = head
    if func == F_CONNECT:
        if ptype != 0 or len(body) < 36:
            peerlib.bad("LINK", "connect type %d of %d bytes" % (ptype, len(body)), carrier.addr)
            return True
        bus_id, = struct.unpack_from("<I", body, 0)
        addr = peerlib.ctext(body[4:20])
        port, port2 = struct.unpack_from("<HH", body, 20)
        NEXT_DEV_ID[0] += 1
        dev_id = NEXT_DEV_ID[0]
        res = opts.link_result
        peerlib.say("LINK_CONNECT", bus_id, "%s:%d" % (addr, port), port2,
                    "FLAGS 0x%02x" % body[24], "->", dev_id, "RESULT", res)
        dl = DevLink(bus_id, dev_id)
        if res == 0 and opts.bridge:
            try:
                dl.bridge = socket.create_connection(opts.bridge, timeout=5)
                dl.bridge.settimeout(None)
            except OSError as e:
                peerlib.bad("LINK", "bridge %s:%d: %s" % (opts.bridge + (e,)))
                res = 1
        answer = struct.pack("<I", bus_id) + bytes(28) + struct.pack("<I", dev_id)
        carrier.send(peerlib.build_packet(1, F_CONNECT, trans, serial, res, answer))
        if res != 0:
            return True
        carrier.links[dev_id] = dl
        if dl.bridge is not None:
            BRIDGES[dl.bridge.fileno()] = (carrier, dl)
        for head_only, n in opts.push:
            if head_only:
                send_data(carrier, dl, b"", announced=n)
            else:
                send_data(carrier, dl, bytes(i % 251 for i in range(n)))
        return True
    if func == F_SEND:
        if len(body) < 16:
            peerlib.bad("LINK", "data packet body of %d bytes" % len(body), carrier.addr)
            return True
        recv_id, send_id, n, _ = struct.unpack_from("<IIII", body, 0)
        if ptype == 1:
            # The device's own packet head came back: +0 is still the bus's id.
            peerlib.say("LINK_ACK", recv_id, n)
            return True
        dl = carrier.links.get(recv_id)
        if dl is None or dl.bus_id != send_id or n != len(body) - 16:
            peerlib.bad("LINK", "data for %d from %d, n %d of %d" % (recv_id, send_id, n,
                                                                   len(body) - 16), carrier.addr)
            return True
        peerlib.say("LINK_DATA", recv_id, n)
        data = body[16:]
        if dl.bridge is not None:
            try:
                dl.bridge.sendall(data)
            except OSError as e:
                # The target reset or closed its end while the bus was
                # still sending: the link ends, the device goes on.
                peerlib.say("LINK_BRIDGE_ERROR", dl.dev_id, e.__class__.__name__)
                bridge_closed(carrier, dl)
        else:
            send_data(carrier, dl, data)
        return True
    if func == F_CLEAR:
        if len(body) < 12:
            peerlib.bad("LINK", "clear-cache body of %d bytes" % len(body), carrier.addr)
            return True
        dev_id, bus_id, step = struct.unpack_from("<III", body, 0)
        peerlib.say("LINK_CLEAR", dev_id, "STEP", step)
        if ptype == 0:
            carrier.send(peerlib.build_packet(1, F_CLEAR, trans, serial, 0,
                                              struct.pack("<III", dev_id, bus_id, 1)))
        return True
    if func == F_DISCONNECT:
        if ptype != 0 or len(body) < 8:
            return True
        dev_id, = struct.unpack_from("<I", body, 0)
        peerlib.say("LINK_DISCONNECT", dev_id)
        dl = carrier.links.get(dev_id)
        if dl is not None:
            close_link(carrier, dl)
        carrier.send(peerlib.build_packet(1, F_DISCONNECT, trans, serial, 0, body[:8]))
        return True
    return False


def drain(carrier, on_packet, what="STREAM"):
    """Cuts the carrier's buffer into packets for on_packet(head, body);
    False when the stream is broken or on_packet says so (close it)."""
    while len(carrier.buf) >= 16:
        flag, total = struct.unpack_from("<II", carrier.buf, 0)
        if flag != peerlib.NET_HEAD_FLAG or total < 40 or total > MAX_PACKET:
            peerlib.bad(what, "broken stream: flag 0x%08x size %d" % (flag, total), carrier.addr)
            return False
        if len(carrier.buf) < total:
            return True
        data = bytes(carrier.buf[:total])
        del carrier.buf[:total]
        try:
            _, head, body = peerlib.parse_front(data)
        except ValueError as e:
            peerlib.bad(what, str(e), carrier.addr)
            return False
        if not on_packet(head, body):
            return False
    return True


def bridge_sockets():
    """The bridges to read: those whose carrier is not backed up."""
    return [dl.bridge for carrier, dl in BRIDGES.values() if carrier.backlog() < BRIDGE_BACKLOG]


def on_bridge_readable(sock):
    """Bytes from a bridge target go to the bus; its close closes the link."""
    carrier, dl = BRIDGES[sock.fileno()]
    try:
        chunk = sock.recv(65536)
    except OSError:
        chunk = b""
    if chunk:
        send_data(carrier, dl, chunk)
        return
    bridge_closed(carrier, dl)


def bridge_closed(carrier, dl):
    """The bridge target is gone: the device closes the link."""
    peerlib.say("LINK_BRIDGE_CLOSED", dl.dev_id)
    close_link(carrier, dl)
    carrier.send(peerlib.build_packet(0, F_DISCONNECT, 0, 0, 0,
                                      struct.pack("<II", dl.bus_id, dl.dev_id)))


def is_rudp(data):
    """A datagram of the reliable stream (magic and the 0x0100 flag)."""
    return (len(data) >= rudp.HEAD and struct.unpack_from("<I", data)[0] == rudp.MAGIC and
            bool(struct.unpack_from("<H", data, 20)[0] & rudp.F_RUT))


class Clip:
    """An H.264 Annex B clip cut into access units (peerlib.access_units)."""

    def __init__(self, path, part, fps, first_frame, width, height):
        with open(path, "rb") as f:
            data = f.read()
        self.units = [(data[o:o + n], key) for o, n, key in peerlib.access_units(data, path)]
        if not self.units[0][1]:
            raise SystemExit("%s: the clip must begin with an I-frame" % path)
        self.part = part
        self.fps = fps
        self.first_frame = first_frame
        self.width = width
        self.height = height

    def datagrams(self, index):
        unit, key = self.units[index]
        count = (len(unit) + self.part - 1) // self.part
        if count > 0xFFFF:
            raise SystemExit("frame %d needs %d packets" % (index, count))
        frame_no = (self.first_frame + index) & 0xFFFFFFFF
        out = []
        for k in range(count):
            head = struct.pack("<B3xIHHBBBxHHI", OOB_VIDEO, frame_no, count, k, 1,
                               1 if key else 2, self.fps, self.width, self.height, index)
            out.append(head + unit[k * self.part:(k + 1) * self.part])
        return out


class RudpLinks:
    """The passive side of reliable-UDP connections on one UDP socket, each
    the carrier of one link end."""

    def __init__(self, sock, opts, clip=None):
        self.sock = sock
        self.opts = opts
        self.clip = clip
        self.conns = {}    # (addr, peer id) -> Conn
        self.by_own = {}   # own id -> Conn
        self.carriers = {}  # own id -> Carrier
        self.oob_seq = {}  # own id -> next out-of-band number
        self.media = {}    # own id -> [next frame index, due, datagrams sent]

    # ---- what rudp.Conn asks of its server
    def send(self, addr, data):
        try:
            self.sock.sendto(data, addr)
        except OSError as e:
            peerlib.say("SENDFAIL", "%s:%d" % addr, e)

    def established(self, conn):
        peerlib.say("RUDP_UP", conn.own_id, "FROM", "%s:%d" % conn.addr)

    def closed(self, conn, why):
        peerlib.say("RUDP_CLOSED", conn.own_id, why)
        self.conns.pop((conn.addr, conn.peer_id), None)
        self.by_own.pop(conn.own_id, None)
        self.media.pop(conn.own_id, None)
        self.oob_seq.pop(conn.own_id, None)
        carrier = self.carriers.pop(conn.own_id, None)
        if carrier is not None:
            close_carrier(carrier)

    # ---- input
    def input(self, data, src):
        try:
            dest, sid, seq, ack, flags, payload = rudp.parse(data)
        except ValueError as e:
            peerlib.bad("RUDP", str(e), src)
            return
        if dest == 0:
            if flags & rudp.F_SYN and not flags & rudp.F_ACK:
                conn = self.conns.get((src, sid))
                if conn is None:
                    conn = rudp.Conn(self, src, sid, seq, bool(flags & rudp.F_OPTION))
                    self.conns[(src, sid)] = conn
                    self.by_own[conn.own_id] = conn
                    self.carriers[conn.own_id] = Carrier(conn.send_bytes, src,
                                                          lambda c=conn: c.unacked_bytes)
                    peerlib.say("RUDP_SYN", conn.own_id, "FROM", "%s:%d" % src)
                conn.send_synack()
            elif flags & rudp.F_FIN:
                self.send(src, rudp.datagram(sid, dest, 0, 0, rudp.F_ACK | rudp.F_RUT))
            else:
                peerlib.bad("RUDP", "flags 0x%04x without a connection" % flags, src)
            return
        conn = self.by_own.get(dest)
        if conn is None:
            if flags & rudp.F_FIN:
                self.send(src, rudp.datagram(sid, dest, 0, 0, rudp.F_ACK | rudp.F_RUT))
            return
        conn.addr = src
        carrier = self.carriers.get(conn.own_id)
        if carrier is not None:
            carrier.addr = src
        if flags & rudp.F_OOB:
            self.on_oob(conn, payload, src)
            return
        got = conn.input(seq, ack, flags, payload)
        if got and carrier is not None:
            carrier.buf += got
            if not drain(carrier, lambda h, b: self.on_packet(carrier, h, b)):
                conn.close(rst=True)

    def on_packet(self, carrier, head, body):
        if not on_link_packet(self.opts, carrier, head, body):
            peerlib.say("LINK_OTHER 0x%x type %d" % (head[2], head[1]))
        return True

    def on_oob(self, conn, payload, src):
        if not payload:
            peerlib.bad("OOB", "empty out-of-band datagram", src)
            return
        if payload[0] == OOB_REPORT:
            return
        if payload[0] != OOB_MODE or len(payload) < 8:
            peerlib.bad("OOB", "type %d of %d bytes" % (payload[0], len(payload)), src)
            return
        mode, = struct.unpack_from("<i", payload, 4)
        peerlib.say("MEDIA_MODE", mode, "FROM", "%s:%d" % src)
        self.send_oob(conn, bytes([OOB_MODE, 0, 0, 0]))
        if self.clip is not None and mode != 0 and conn.own_id not in self.media:
            self.media[conn.own_id] = [0, time.monotonic(), 0]
            peerlib.say("MEDIA_START", len(self.clip.units))

    def send_oob(self, conn, payload):
        n = self.oob_seq.get(conn.own_id, 0)
        self.oob_seq[conn.own_id] = (n + 1) & 0xFFFFFFFF
        self.send(conn.addr, rudp.datagram(conn.peer_id, conn.own_id, n, 0,
                                           conn.flags(rudp.F_OOB | rudp.F_RUT), 0, payload))

    def tick(self, now):
        for conn in list(self.by_own.values()):
            conn.resend(now)
        for own, m in list(self.media.items()):
            conn = self.by_own.get(own)
            if conn is None or m[0] >= len(self.clip.units):
                continue
            if m[1] <= now:
                # One frame a pass, the next one a frame time later: a late
                # pass never sends two frames back to back.
                for d in self.clip.datagrams(m[0]):
                    self.send_oob(conn, d)
                    m[2] += 1
                m[0] += 1
                m[1] = now + 1.0 / self.clip.fps
            if m[0] == len(self.clip.units):
                peerlib.say("MEDIA_DONE", m[0], m[2])

    def busy(self):
        """True while a clip is being sent (the caller polls more often)."""
        return any(m[0] < len(self.clip.units) for m in self.media.values())
