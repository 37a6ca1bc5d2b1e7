"""The account server's sign-in and device-tree calls, from their byte tables:
MONA_UDMK_USER_LOGIN (0x30160), MONA_UDMK_GET_DEV_LIST_V1 (0x30154),
MONA_MPR_ADD_DIR_NODE (0x30230), MONA_MPR_ADD_DEV_NODE (0x30231),
MONA_MPR_DEL_DEV_NODE (0x30232) and MONA_MPR_MODIFY_NODE_NAME (0x30236).
Every change of a tree is one "TREE ..." line with the request's fields.

Bodies are little-endian; the login and device-list bodies are plain runs
of compound items (one tag byte, then the value; strings carry a u16 length
that counts their NUL). A connection signs in as one user of the database;
tree calls before that are answered with result 1.
"""
import random
import struct
import time

import pwdenc

USER_LOGIN = 0x30160
GET_DEV_LIST_V1 = 0x30154
ADD_DIR_NODE = 0x30230
ADD_DEV_NODE = 0x30231
DEL_DEV_NODE = 0x30232
MODIFY_NODE_NAME = 0x30236
HANDLED = (USER_LOGIN, GET_DEV_LIST_V1, ADD_DIR_NODE, ADD_DEV_NODE, DEL_DEV_NODE, MODIFY_NODE_NAME)
MAX_CHANNELS = 64

T_BYTE, T_BOOL, T_USHORT, T_INT, T_UINT = 0x2F, 0x3F, 0x5F, 0x6F, 0x7F
T_STRING_SMALL, T_STRING_BIG, T_ARRAY = 0x9F, 0xAF, 0xBF


class BadBody(ValueError):
    pass


# ---------------------------------------------------------------- compound items
def c_uint(v):
    return struct.pack("<BI", T_UINT, v & 0xFFFFFFFF)


def c_int(v):
    return struct.pack("<Bi", T_INT, v)


def c_byte(v):
    return struct.pack("<BB", T_BYTE, v & 0xFF)


def c_bool(v):
    return struct.pack("<BB", T_BOOL, 1 if v else 0)


def c_ushort(v):
    return struct.pack("<BH", T_USHORT, v & 0xFFFF)


def c_str(s):
    raw = s.encode("utf-8") + b"\0"
    return struct.pack("<BH", T_STRING_SMALL, len(raw)) + raw


def c_byte_array(values):
    return struct.pack("<BB3xI", T_ARRAY, 2, len(values)) + bytes(values)


class Reader:
    def __init__(self, data):
        self.d = data
        self.at = 0

    def _take(self, n):
        if self.at + n > len(self.d):
            raise BadBody("item past the end at %d" % self.at)
        b = self.d[self.at:self.at + n]
        self.at += n
        return b

    def tag(self, *want):
        t = self._take(1)[0]
        if t not in want:
            raise BadBody("tag 0x%02x at %d, wanted %s" % (t, self.at - 1, want))
        return t

    def string(self):
        t = self.tag(T_STRING_SMALL, T_STRING_BIG)
        n = struct.unpack("<H" if t == T_STRING_SMALL else "<I",
                          self._take(2 if t == T_STRING_SMALL else 4))[0]
        if n < 1:
            raise BadBody("string of length 0")
        raw = self._take(n)
        if raw[-1] != 0:
            raise BadBody("string without its NUL")
        return raw[:-1].decode("utf-8", "replace")

    def int32(self):
        self.tag(T_INT)
        return struct.unpack("<i", self._take(4))[0]

    def uint32(self):
        self.tag(T_UINT)
        return struct.unpack("<I", self._take(4))[0]


def fixed(body, off, width):
    if off + width > len(body):
        raise BadBody("field at %d+%d past a body of %d" % (off, width, len(body)))
    return body[off:off + width].split(b"\0", 1)[0].decode("utf-8", "replace")


def u32(body, off):
    if off + 4 > len(body):
        raise BadBody("u32 at %d past a body of %d" % (off, len(body)))
    return struct.unpack_from("<I", body, off)[0]


def u16(body, off):
    if off + 2 > len(body):
        raise BadBody("u16 at %d past a body of %d" % (off, len(body)))
    return struct.unpack_from("<H", body, off)[0]


# ---------------------------------------------------------------- the calls
def dev_list_item(n):
    has_dev = n.node_type != 0 and bool(n.dev_id)
    return (c_uint(n.node_id) + c_uint(n.parent) + c_byte(n.node_type) +
            c_ushort(n.vendor if has_dev else 0) + c_str(n.name) + c_str(n.dev_id) +
            c_int(n.conn_mode if has_dev else 0) + c_int(1 if n.node_type == 2 else 0) +
            c_int(0) + c_str(n.conn_param if has_dev else "") + c_byte(0) * 5 + c_int(0) * 3 +
            c_byte_array([]))


def login(server, conn, body, log):
    r = Reader(body)
    user = r.string()
    secret = r.string()
    token = r.string()
    for _ in range(1):
        r.string()  # client id
    r.int32()  # client type
    for _ in range(4):
        r.string()  # owner, language, custom flag, version
    r.uint32()  # client time
    r.string()  # push token
    if r.at != len(body):
        raise BadBody("%d bytes after the login items" % (len(body) - r.at))
    with server.db.lock:
        u = server.db.users.get(user)
    if not u:
        log("LOGIN", "user=%s result=2" % user)
        return 2, b""
    try:
        first, password = pwdenc.split(secret)
    except ValueError as e:
        raise BadBody("password text: %s" % e)
    if first.decode("utf-8", "replace") != token or password.decode("utf-8", "replace") != u["password"]:
        log("LOGIN", "user=%s result=3" % user)
        return 3, b""
    conn.tree = u["tree"]
    conn.login_id = random.randint(1, 0x7FFFFFFF)
    nodes = sorted(conn.tree.nodes.values(), key=lambda n: n.node_id)
    out = (c_uint(conn.login_id) + c_uint(int(time.time())) + c_str("") + c_str("v1.0.0.0") +
           c_bool(1) + c_byte_array([]) + c_str("") + c_int(len(nodes)) + c_str("") +
           b"".join(dev_list_item(n) for n in nodes))
    log("LOGIN", "user=%s result=0 nodes=%d" % (user, len(nodes)))
    return 0, out


def handle(server, conn, pkt, log):
    """(result, body) for the calls here; None for any other function."""
    if pkt.func_id not in HANDLED or pkt.func_id in server.answers:
        return None
    body = pkt.body
    try:
        if pkt.func_id == USER_LOGIN:
            return login(server, conn, body, log)
        tree = getattr(conn, "tree", None)
        if tree is None:
            log("BAD_INPUT", "func 0x%x before login" % pkt.func_id)
            return 1, b""
        if pkt.func_id == GET_DEV_LIST_V1:
            u32(body, 4)
            nodes = sorted(tree.nodes.values(), key=lambda n: n.node_id)
            return 0, (body[:4] + struct.pack("<I", len(nodes)) + body[8:] +
                       b"".join(dev_list_item(n) for n in nodes))
        if pkt.func_id == ADD_DIR_NODE:
            parent, name = u32(body, 4), fixed(body, 8, 128)
            if len(body) < 136:
                raise BadBody("add folder body of %d bytes" % len(body))
            try:
                n = tree.add_node(parent, 0, name)
            except ValueError:
                return 1, b""
            log("TREE", "add_dir node=%d parent=%d name=%s" % (n.node_id, parent, name))
            out = bytearray(body.ljust(140, b"\0"))
            struct.pack_into("<I", out, 136, n.node_id)
            return 0, bytes(out)
        if pkt.func_id == ADD_DEV_NODE:
            if len(body) < 376:
                raise BadBody("add DVR body of %d bytes" % len(body))
            parent, name = u32(body, 4), fixed(body, 8, 128)
            mode, vendor, cloud = u32(body, 136), u32(body, 140), fixed(body, 144, 32)
            addr, port = fixed(body, 176, 128), u16(body, 304)
            user, pwd = fixed(body, 308, 32), fixed(body, 340, 32)
            channels, stream = u16(body, 372), u16(body, 374)
            if mode not in (0, 2, 3):
                raise BadBody("add DVR in connect mode %d" % mode)
            if mode == 0 and (not addr or port == 0):
                raise BadBody("add DVR by address without address or port")
            if mode != 0 and not cloud:
                raise BadBody("add cloud DVR without a cloud id")
            if not 1 <= channels <= MAX_CHANNELS:
                raise BadBody("add DVR of %d channels" % channels)

            def text(ch):
                return ("VendorId=%d,DevId=%s,DevIp=%s,DevPort=%d,DevUserName=%s,DevUserPwd=%s,"
                        "DevChNo=%d,DevStreamNo=%d" % (vendor, cloud, addr, port, user, pwd, ch,
                                                       stream))
            try:
                dvr = tree.add_node(parent, 1, name, vendor=vendor, conn_mode=mode,
                                    conn_param=text(channels), channels=channels)
            except ValueError:
                return 1, b""
            log("TREE", "add_dev node=%d parent=%d name=%s mode=%d vendor=%d cloud=%s addr=%s "
                "port=%d user=%s channels=%d stream=%d" % (dvr.node_id, parent, name, mode, vendor,
                                                           cloud, addr, port, user, channels, stream))
            added = [dvr]
            for e in range(channels):
                added.append(tree.add_node(dvr.node_id, 2, "%s %d" % (name, e + 1),
                                           dev_id="SIM%06d" % tree.next_dev, vendor=vendor,
                                           conn_mode=mode, conn_param=text(e)))
                tree.next_dev += 1
            out = bytearray(body[:376].ljust(380 + 40 * len(added), b"\0"))
            struct.pack_into("<I", out, 376, len(added))
            for i, n in enumerate(added):
                struct.pack_into("<II", out, 380 + 40 * i, n.node_id, n.parent)
                dev = n.dev_id.encode()[:31]
                out[388 + 40 * i:388 + 40 * i + len(dev)] = dev
            return 0, bytes(out)
        if pkt.func_id == DEL_DEV_NODE:
            gone = tree.delete(u32(body, 4))
            log("TREE", "del node=%d gone=%d" % (u32(body, 4), len(gone)))
            return 0, body
        if pkt.func_id == MODIFY_NODE_NAME:
            node = tree.nodes.get(u32(body, 4))
            if len(body) < 9:
                raise BadBody("rename body of %d bytes" % len(body))
            if node is None:
                return 1, b""
            raw = body[8:8 + 128]
            if b"\0" not in raw:
                return 13, b""
            node.name = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
            log("TREE", "rename node=%d name=%s" % (node.node_id, node.name))
            return 0, body
    except BadBody as e:
        log("BAD_INPUT", "func 0x%x: %s" % (pkt.func_id, e))
        return 13, b""
    return None
