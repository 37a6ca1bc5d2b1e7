"""The account server's account calls and first-generation directory calls,
from their byte tables: registration, SMS codes, passwords, popedoms, user
information, version information (0x301xx, 0x305xx), the user-exists query
(0x3011C), the password-reset mail of the HNP client (0x3011F); adding and
deleting nodes and devices, renaming, connection changes and device
information (0x30201 to 0x30208), and the second-generation changes and
camera add (0x30233 to 0x30235).

Every request's length is checked exactly and every field read at its
offset: texts must end inside their field, enciphered fields must decipher
(pwdenc.py), zero fields must be zero. A request that breaks its table is
logged as BAD_INPUT and answered with result 13. Each accepted request logs
one line `ACCT <NAME> k=v ...` with the fields read (passwords never: only
whether they matched).
"""
import struct

import pwdenc

RESULT_BAD_BODY = 13
RESULT_NO_USER = 3
RESULT_WRONG_PASSWORD = 4
RESULT_USER_REGISTERED = 32


class BadBody(ValueError):
    pass


# Field kinds: t text, e enciphered text, s secret text (checked, never
# logged), i i32, h u16, d 12-byte date (u16 year, u16 month, four bytes,
# i32), z zero bytes.
def F(name, kind, off, width=4):
    return (name, kind, off, width)


CALLS = {
    0x30101: ("REGISTER", 640, [F("a", "e", 0, 256), F("b", "e", 256, 256), F("c", "t", 512, 128)]),
    0x30102: ("UNREGISTER", 288, [F("user", "t", 0, 32), F("pwd", "e", 32, 256)]),
    0x30109: ("SEND_SMS_CODE", 260, [F("phone", "e", 0, 256), F("z", "z", 256, 4)]),
    0x3010A: ("REGISTER_BY_CODE", 452, [F("value", "i", 0), F("text", "t", 4, 32),
                                        F("user", "t", 36, 32), F("pwd", "e?", 68, 256),
                                        F("text2", "t", 324, 128)]),
    0x30111: ("ALLOC_USER_ID", 160, [F("text", "t", 0, 128), F("z", "z", 128, 32)]),
    0x30112: ("REGISTER_NO_ACTIVE", 524, [F("client", "t", 0, 128), F("value", "i", 128),
                                          F("user", "t", 132, 32), F("pwd", "e", 164, 256),
                                          F("email", "t", 420, 64), F("name", "t", 484, 20),
                                          F("phone", "t", 504, 20)]),
    0x30117: ("REGISTER_NO_ACTIVE_V2", 684, [F("client", "t", 0, 128), F("value", "i", 128),
                                             F("user", "t", 132, 32), F("pwd", "e", 164, 256),
                                             F("email", "t", 420, 64), F("name", "t", 484, 20),
                                             F("phone", "t", 504, 20), F("card", "t", 524, 32),
                                             F("z", "z", 556, 128)]),
    0x30114: ("QUERY_REG_EMAIL", 96, [F("user", "t", 0, 32), F("z", "z", 32, 64)]),
    0x30115: ("SEND_RESET_EMAIL", 32, [F("user", "t", 0, 32)]),
    0x30118: ("GET_BIND_LOGIN_USER", 4, [F("z", "z", 0, 4)]),
    0x30119: ("SET_BIND_LOGIN_USER", 4, [F("value", "i", 0)]),
    0x3011A: ("GET_DEV_LIMIT_ADD_POP", 44, [F("text", "t", 0, 32), F("z", "z", 32, 12)]),
    0x3011B: ("SET_DEV_LIMIT_ADD_POP", 36, [F("text", "t", 0, 32), F("value", "i", 32)]),
    0x30105: ("UPDATE_CLIENT_INFO", 976, [F("login", "i", 0), F("client", "t", 4, 128),
                                          F("value", "i", 132)] +
              [F("t%d" % k, "t", 136 + 32 * k, 32) for k in range(5)] +
              [F("n0", "i", 296), F("n1", "i", 300)] +
              [F("u%d" % k, "t", 304 + 32 * k, 32) for k in range(4)] +
              [F("last", "t", 432, 512), F("z", "z", 944, 32)]),
    0x30106: ("MODIFY_USER_PWD", 544, [F("user", "t", 0, 32), F("old", "e", 32, 256),
                                       F("new", "e", 288, 256)]),
    0x30107: ("QUERY_USER_GLOBAL_POPEDOM", 556, [F("z", "z", 0, 4), F("user", "t", 4, 32),
                                                 F("z2", "z", 36, 520)]),
    0x30108: ("QUERY_USER_DEV_POPEDOM", 584, [F("z", "z", 0, 4), F("user", "t", 4, 32),
                                              F("dev", "t", 36, 32), F("z2", "z", 68, 516)]),
    0x30110: ("FORGET_PWD", 64, [F("user", "t", 0, 32), F("z", "z", 32, 32)]),
    0x3010F: ("GET_NEW_VER_INFO", 844, [F("value", "i", 0), F("second", "t", 4, 32),
                                        F("z", "z", 36, 680), F("first", "t", 716, 32),
                                        F("z2", "z", 748, 96)]),
    0x30501: ("QUERY_USER_INFO", 228, [F("user", "t", 0, 32), F("z", "z", 32, 196)]),
    0x30502: ("SET_USER_VALIDITY", 44, [F("user", "t", 0, 32), F("date", "d", 32, 12)]),
    0x30503: ("MODIFY_USER_INFO", 216, [F("user", "t", 0, 32), F("name", "t", 32, 32),
                                        F("paper_type", "t", 64, 12), F("paper_no", "t", 76, 32),
                                        F("mobile", "t", 108, 32), F("email", "t", 140, 64),
                                        F("date", "d", 204, 12)]),
    0x3011C: ("USER_EXISTS", 36, [F("user", "t", 0, 32), F("z", "z", 32, 4)]),
    0x3011F: ("HNP_RESET_EMAIL", 64, [F("user", "t", 0, 32), F("text", "t", 32, 32)]),
    # first generation (login id first)
    0x30201: ("ADD_NODE", 80, [F("login", "i", 0), F("type", "i", 4), F("parent", "i", 8),
                               F("name", "t", 12, 32), F("dev", "t", 44, 36)]),
    0x30204: ("ADD_DEV", 1072, [F("login", "i", 0), F("dev_type", "i", 4), F("vendor", "i", 8),
                                F("conn", "s", 12, 1024), F("mode", "i", 1036),
                                F("z", "z", 1040, 32)]),
    0x30205: ("DEL_DEV", 36, [F("login", "i", 0), F("dev", "t", 4, 32)]),
    0x30206: ("MODIFY_CONN_PARAM", 1060, [F("login", "i", 0), F("dev", "t", 4, 32),
                                          F("conn", "s", 36, 1024)]),
    0x30207: ("MODIFY_NODE_NAME", 40, [F("login", "i", 0), F("node", "i", 4),
                                       F("name", "t", 8, 32)]),
    0x30208: ("QUERY_DEV_INFO", 1612, [F("login", "i", 0), F("dev", "t", 4, 32),
                                       F("z", "z", 36, 1576)]),
    0x30203: ("QUERY_NODE_INFO", 80, [F("login", "i", 0), F("node", "i", 4),
                                      F("z", "z", 8, 72)]),
    0x38211: ("QUERY_NODE_DATA", 116, [F("login", "i", 0), F("node", "i", 4),
                                       F("z", "z", 8, 108)]),
    0x30209: ("QUERY_DEV_STATE", 40, [F("login", "i", 0), F("dev", "t", 4, 32),
                                      F("z", "z", 36, 4)]),
    0x3020D: ("QUERY_DEVID_BY_CONNPARAM", 1060, [F("login", "i", 0), F("conn", "s", 4, 1024),
                                                 F("z", "z", 1028, 32)]),
    0x3020E: ("QUERY_DEV_LIST", 12, [F("login", "i", 0), F("value", "i", 4), F("z", "z", 8, 4)]),
    0x3020B: ("SET_PTZ_NAME", 80, [F("login", "i", 0), F("dev", "t", 4, 32), F("a", "i", 36),
                                   F("b", "i", 40), F("c", "i", 44), F("name", "t", 48, 32)]),
    0x3020C: ("QUERY_PTZ_NAME_LIST", 40, [F("login", "i", 0), F("dev", "t", 4, 32),
                                          F("z", "z", 36, 4)]),
    0x30212: ("SET_DEV_COOR", 44, [F("login", "i", 0), F("dev", "t", 4, 32), F("v1", "i", 36),
                                   F("v2", "i", 40)]),
    0x30213: ("DEL_DEV_COOR", 36, [F("login", "i", 0), F("dev", "t", 4, 32)]),
    0x30210: ("QUERY_VENDOR_TABLE", 4, [F("z", "z", 0, 4)]),
    # second generation
    0x30233: ("MODIFY_P2P_DEV_PARAM", 144, [F("login", "i", 0), F("node", "i", 4),
                                            F("text", "t", 8, 32), F("zvid", "t", 40, 32),
                                            F("user", "t", 72, 32), F("pwd", "s", 104, 32),
                                            F("stream_change", "i", 136),
                                            F("stream", "i", 140)]),
    0x30234: ("ADD_CAMERA_NODE", 412, [F("login", "i", 0), F("parent", "i", 4),
                                       F("name", "t", 8, 128), F("mode", "i", 136),
                                       F("vendor", "i", 140), F("zvid", "t", 144, 32),
                                       F("addr", "t", 176, 128), F("port", "h", 304, 2),
                                       F("z", "z", 306, 2), F("user", "t", 308, 32),
                                       F("pwd", "s", 340, 32), F("channel", "h", 372, 2),
                                       F("stream", "h", 374, 2), F("z2", "z", 376, 36)]),
    0x30235: ("MODIFY_DEV_CONN_PARAM", 244, [F("login", "i", 0), F("node", "i", 4),
                                             F("zvid", "t", 8, 32), F("addr", "t", 40, 128),
                                             F("port", "h", 168, 2), F("z", "z", 170, 2),
                                             F("user", "t", 172, 32), F("pwd", "s", 204, 32),
                                             F("channel", "h", 236, 2), F("stream", "h", 238, 2),
                                             F("stream_change", "i", 240)]),
}
HANDLED = tuple(CALLS)
TREE_CALLS = (0x30201, 0x30204, 0x30205, 0x30206, 0x30207, 0x30208, 0x30233, 0x30234, 0x30235,
              0x30203, 0x38211, 0x30209, 0x3020D, 0x3020E, 0x3020B, 0x3020C, 0x30212, 0x30213)


def text_at(body, off, width):
    raw = body[off:off + width]
    if b"\0" not in raw:
        raise BadBody("text at %d has no NUL within %d bytes" % (off, width))
    rest = raw.split(b"\0", 1)[1]
    if any(rest):
        raise BadBody("bytes after the text at %d" % off)
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def parse(func, body):
    name, size, fields = CALLS[func]
    if len(body) != size:
        raise BadBody("%s body of %d bytes, wanted %d" % (name, len(body), size))
    out = {}
    for fname, kind, off, width in fields:
        if kind in ("t", "s"):
            out[fname] = text_at(body, off, width)
        elif kind in ("e", "e?"):
            # The Base64 form of 190 or 191 bytes fills its field without a NUL.
            raw = body[off:off + width]
            enc = raw.split(b"\0", 1)[0]
            if any(raw[len(enc):]):
                raise BadBody("bytes after the enciphered text at %d" % off)
            enc = enc.decode("ascii", "replace")
            if not enc and kind == "e?":
                out[fname] = None
                continue
            try:
                out[fname] = pwdenc.decrypt(enc).decode("utf-8")
            except Exception as e:  # noqa: BLE001 - any decoding fault is the client's
                raise BadBody("enciphered field at %d does not decipher: %s" % (off, e))
        elif kind == "i":
            out[fname] = struct.unpack_from("<i", body, off)[0]
        elif kind == "h":
            out[fname] = struct.unpack_from("<H", body, off)[0]
        elif kind == "d":
            out[fname] = "%d-%d-%d %d:%d:%d" % struct.unpack_from("<HHBBBBi", body, off)[:6]
        elif kind == "z":
            if any(body[off:off + width]):
                raise BadBody("non-zero bytes in the zero field at %d+%d" % (off, width))
    return name, out


def pad(text, width):
    data = text.encode("utf-8")[: width - 1]
    return data + bytes(width - len(data))


class AccountState:
    """What the account calls keep between requests (one per server)."""

    def __init__(self):
        self.bind_value = 0
        self.devices = {}  # dev id -> {"type", "vendor", "mode", "conn"}
        self.next_dev = 1
        self.popedom_count = {}  # user -> count of the global popedom answer
        self.ptz = {}  # dev id -> [(a, b, name)]


def mask_email(email):
    """How the server's own lines show an address: first letter, then the domain."""
    local, at, domain = email.partition("@")
    return local[:1] + "***" + at + domain


def register(db, name, f, log):
    """A registration without activation: the account is made at once and can
    sign in. Refused: an empty account name or password, an address that is
    no address (13, loudly), an account name already taken (32)."""
    local, at, domain = f["email"].partition("@")
    problems = []
    if not f["user"]:
        problems.append("empty user id")
    if not f["pwd"]:
        problems.append("empty password")
    if not (local and at and "." in domain.strip(".")) or " " in f["email"]:
        problems.append("e-mail %r is not an address" % f["email"])
    if problems:
        log("BAD_INPUT", "%s: %s" % (name, "; ".join(problems)))
        return RESULT_BAD_BODY, b""
    try:
        db.add_user(f["user"], f["pwd"], f["email"])
    except ValueError:
        log("ACCT", "REGISTER_REFUSED", "user=%s" % f["user"], "reason=exists")
        return RESULT_USER_REGISTERED, b""
    log("ACCT", "REGISTERED", "user=%s" % f["user"])
    return 0, b""


def log_fields(log, name, fields):
    shown = []
    for k, v in fields.items():
        if k in ("pwd", "old", "new", "a", "b", "conn", "phone") or v is None:
            continue
        shown.append("%s=%s" % (k, v))
    log("ACCT", name, *shown)


def handle(server, conn, pkt, log):
    """(result, body) for the calls here; None for any other function."""
    func = pkt.func_id
    if func not in CALLS or func in server.answers:
        return None
    st = getattr(server, "acct", None)
    if st is None:
        st = server.acct = AccountState()
    try:
        name, f = parse(func, pkt.body)
    except (BadBody, struct.error) as e:
        log("BAD_INPUT", "func 0x%x: %s" % (func, e))
        return RESULT_BAD_BODY, b""
    log_fields(log, name, f)
    body = pkt.body
    db = server.db
    if func in TREE_CALLS:
        tree = getattr(conn, "tree", None)
        if tree is None or f["login"] != getattr(conn, "login_id", None):
            log("BAD_INPUT", "func 0x%x without a login or with another login id" % func)
            return 124, b""
        return tree_call(st, tree, func, f, body, log)
    if func == 0x30210:
        out = struct.pack("<I", 2)
        out += struct.pack("<I", 1009) + pad("ZVSP", 64) + struct.pack("<II", 1, 2)
        for k in range(2):
            out += (struct.pack("<I", 10 + k) + pad("name%d" % k, 32) + pad("label%d" % k, 32) +
                    bytes(range(16)) + pad("help%d" % k, 64) + struct.pack("<III", k, 2 * k, 3 * k))
        out += struct.pack("<I", 2060) + pad("XM", 64) + struct.pack("<II", 0, 0)
        return 0, out
    if func == 0x30101:
        log("ACCT", "REGISTER_SECRETS", "a_len=%d" % len(f["a"]), "b_len=%d" % len(f["b"]))
        return 0, b""
    if func in (0x30102, 0x30106):
        with db.lock:
            u = db.users.get(f["user"])
        if u is None:
            return RESULT_NO_USER, b""
        if u["password"] != (f["pwd"] if func == 0x30102 else f["old"]):
            log("ACCT", name, "password=wrong")
            return RESULT_WRONG_PASSWORD, b""
        log("ACCT", name, "password=ok")
        with db.lock:
            if func == 0x30102:
                db.users.pop(f["user"], None)
            else:
                u["password"] = f["new"]
        return 0, b""
    if func == 0x30109:
        log("ACCT", name, "phone_digits=%d" % sum(ch.isdigit() for ch in f["phone"]))
        return 0, body[:256] + struct.pack("<i", 4321)
    if func == 0x3010A:
        out = bytearray(body)
        if not f["user"]:
            out[36:68] = pad("issued-user", 32)
        if f["pwd"] is None:
            out[68:324] = bytes(256) if f["text"] == "no-password" else \
                pad(pwdenc.encrypt("issued-pw"), 256)
        return 0, bytes(out)
    if func == 0x30111:
        return 0, body[:128] + pad("alloc-0001", 32)
    if func in (0x30112, 0x30117):
        return register(db, name, f, log)
    if func in (0x30114, 0x30115):
        if not f["user"]:
            if func == 0x30115:
                log("BAD_INPUT", "%s: empty user id" % name)
                return RESULT_BAD_BODY, b""
            return 12, b""
        with db.lock:
            u = db.users.get(f["user"])
            email = u["email"] if u is not None else None
        if email is None:
            log("ACCT", name, "unknown user")
            return RESULT_NO_USER, b""
        if func == 0x30115:
            # Mail goes only to the address the account registered.
            log("ACCT", "RESET_MAIL_SENT", "user=%s" % f["user"], "to=%s" % mask_email(email))
            return 0, b""
        return 0, body[:32] + pad(email, 64)
    if func == 0x30118:
        return 0, struct.pack("<i", st.bind_value)
    if func == 0x30119:
        st.bind_value = f["value"]
        return 0, b""
    if func == 0x3011A:
        return 0, body[:32] + struct.pack("<iii", 11, 22, 33)
    if func == 0x30107:
        n = 200 if f["user"] == "many" else 3
        return 0, body[:36] + struct.pack("<iI", 77, n) + b"".join(
            struct.pack("<I", 1000 + k) for k in range(n))
    if func == 0x30108:
        n = 200 if f["user"] == "many" else 2
        return 0, body[:68] + struct.pack("<I", n) + b"".join(
            struct.pack("<I", 2000 + k) for k in range(n))
    if func == 0x30110:
        if f["user"] == "nobody":
            return 0, b""
        return 0, body[:32] + pad("SMS", 32)
    if func == 0x3010F:
        out = bytearray(844)
        out[36:68] = pad("4.2.0", 32)
        struct.pack_into("<i", out, 68, 420)
        out[72:200] = pad("https://example.com/v", 128)
        struct.pack_into("<i", out, 200, 1)
        out[204:460] = pad("notes for " + f["first"], 256)
        out[460:844] = pad("md5:" + f["second"], 384)
        return 0, bytes(out)
    if func == 0x30501:
        if f["user"] == "ghost":
            return 101, b""
        out = bytearray(228)
        out[0:32] = pad(f["user"], 32)
        out[32:64] = pad("Name of " + f["user"], 32)
        out[64:76] = pad("ID", 12)
        out[76:108] = pad("P-1234", 32)
        out[108:140] = pad("13800000000", 32)
        out[140:204] = pad("%s@example.com" % f["user"], 64)
        struct.pack_into("<HHBBBBi", out, 204, 2030, 12, 31, 23, 59, 58, 0)
        struct.pack_into("<I", out, 216, 5)
        struct.pack_into("<I", out, 224, 9)
        return 0, bytes(out)
    if func == 0x3011C:
        with db.lock:
            exists = f["user"] in db.users
        return 0, body[:32] + struct.pack("<I", 1 if exists else 0)
    return 0, b""


def parse_conn(text):
    """The name=value pairs of a connection text, in order."""
    out = {}
    for part in text.split(","):
        if "=" in part:
            k, v = part.split("=", 1)
            out[k] = v
    return out


def tree_call(st, tree, func, f, body, log):
    if func == 0x30204:
        dev = "DEV%05d" % st.next_dev
        st.next_dev += 1
        st.devices[dev] = {"type": f["dev_type"], "vendor": f["vendor"], "mode": f["mode"],
                           "conn": f["conn"]}
        log("ACCT", "ADD_DEV_ISSUED", "dev=%s" % dev)
        return 0, body[:1040] + pad(dev, 32)
    if func == 0x30205:
        if st.devices.pop(f["dev"], None) is None:
            return 1, b""
        return 0, b""
    if func == 0x30201:
        if f["type"] != 0 and f["dev"] not in st.devices:
            return 1, b""
        d = st.devices.get(f["dev"], {})
        try:
            n = tree.add_node(f["parent"], f["type"], f["name"], dev_id=f["dev"],
                              vendor=d.get("vendor", 0), conn_mode=d.get("mode", 0),
                              conn_param=d.get("conn", ""))
        except ValueError:
            return 1, b""
        return 0, body[:76] + struct.pack("<I", n.node_id)
    if func == 0x30206:
        if f["dev"] not in st.devices:
            return 1, b""
        st.devices[f["dev"]]["conn"] = f["conn"]
        return 0, b""
    if func == 0x30207:
        node = tree.nodes.get(f["node"])
        if node is None:
            return 1, b""
        node.name = f["name"]
        return 0, b""
    if func == 0x30208:
        d = st.devices.get(f["dev"])
        if d is None:
            return 101, b""
        out = bytearray(1612)
        out[0:40] = body[0:40]
        struct.pack_into("<II", out, 40, d["mode"], d["vendor"])
        out[48:1072] = pad(d["conn"], 1024)
        out[1072:1584] = pad("second", 512)
        struct.pack_into("<IIiiiII", out, 1584, 1, 1, 1200, -300, 1, 7, 8)
        return 0, bytes(out)
    if func == 0x30234:
        conn = ("VendorId=%d,DevId=%s,DevIp=%s,DevPort=%d,DevUserName=%s,DevUserPwd=%s,"
                "DevChNo=%d,DevStreamNo=%d" % (f["vendor"], f["zvid"], f["addr"], f["port"],
                                               f["user"], f["pwd"], f["channel"], f["stream"]))
        try:
            n = tree.add_node(f["parent"], 2, f["name"], dev_id="CAM%05d" % st.next_dev,
                              vendor=f["vendor"], conn_mode=f["mode"], conn_param=conn)
        except ValueError:
            return 1, b""
        st.next_dev += 1
        out = bytearray(body)
        struct.pack_into("<I", out, 376, n.node_id)
        out[380:412] = pad(n.dev_id, 32)
        return 0, bytes(out)
    if func == 0x30203:
        return 0, body[:8] + struct.pack("<iI", -5, 6) + pad("info-a", 32) + pad("info-b", 32)
    if func == 0x38211:
        return 0, (body[:8] + struct.pack("<iI", -5, 6) + pad("info-a", 32) + pad("info-b", 32) +
                   struct.pack("<i", 9) + pad("data-c", 32))
    if func == 0x30209:
        return 0, body[:36] + struct.pack("<i", 1 if f["dev"] in st.devices else 0)
    if func == 0x3020D:
        return 0, body[:1028] + pad("BYCONN01", 32)
    if func == 0x3020E:
        return 0, body[:8] + struct.pack("<I", 2) + b"".join(
            struct.pack("<I", 40 + k) + pad("LIST%d" % k, 32) for k in range(2))
    if func == 0x3020B:
        st.ptz.setdefault(f["dev"], []).append((f["a"], f["b"], f["name"]))
        return 0, b""
    if func == 0x3020C:
        names = st.ptz.get(f["dev"], [])
        return 0, body[:36] + struct.pack("<I", len(names)) + b"".join(
            struct.pack("<II", a & 0xFFFFFFFF, b & 0xFFFFFFFF) + pad(n, 32) for a, b, n in names)
    if func in (0x30212, 0x30213):
        return 0, b""
    if func in (0x30233, 0x30235):
        node = tree.nodes.get(f["node"])
        if node is None or node.node_type == 0:
            return 1, b""
        targets = [node] + ([n for n in tree.nodes.values() if n.parent == node.node_id]
                            if node.node_type == 1 else [])
        for n in targets:
            v = parse_conn(n.conn_param)
            if f["zvid"] or func == 0x30233:
                v["DevId"] = f["zvid"]
            if func == 0x30235 and f["addr"]:
                v["DevIp"], v["DevPort"] = f["addr"], str(f["port"])
            v["DevUserName"], v["DevUserPwd"] = f["user"], f["pwd"]
            if func == 0x30235 and f["channel"] != 0xFFFF and n is node and node.node_type != 1:
                v["DevChNo"] = str(f["channel"])
            if f["stream_change"]:
                v["DevStreamNo"] = str(f["stream"])
            n.conn_param = ",".join("%s=%s" % kv for kv in v.items())
        return 0, b""
    return 0, b""
