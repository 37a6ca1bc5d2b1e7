"""Byte layouts of the account server's messages and of the client's records,
written from the message tables by hand (struct, little-endian). Shares
nothing with the library under test.

Texts are fixed NUL-filled fields; a text longer than its field minus one is
cut.
"""
import struct


def text(s, width, limit=None):
    """A fixed text field of width bytes holding at most limit (width - 1) bytes."""
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    limit = width - 1 if limit is None else min(limit, width - 1)
    b = b[:limit]
    return b + bytes(width - len(b))


def untext(b):
    return b.split(b"\0", 1)[0].decode("utf-8", "replace")


# ---- message ids
HEARTBEAT = 0x1
GET_CLIENT_CONFIG = 0x3010E
QUERY_USER_AT_AUTHSRV = 0x3011D
UDMK_USER_LOGIN = 0x30160
LOGOUT = 0x30104
PUSH_ORDER = 0x30402
PUSH_PROMPT = 0x30403
PUSH_DEVN_UPDATE_NODE = 0x30404
PUSH_DEVN_DEL_NODE = 0x30405
PUSH_UPDATE_GPOP = 0x30406
PUSH_NKM_UPDATE_NODE = 0x3040C

PUSH_IDS = {
    "order": PUSH_ORDER,
    "prompt": PUSH_PROMPT,
    "devn": PUSH_DEVN_UPDATE_NODE,
    "del": PUSH_DEVN_DEL_NODE,
    "gpop": PUSH_UPDATE_GPOP,
    "nkm": PUSH_NKM_UPDATE_NODE,
}

PUSH_RECORD_SIZE = 1028
NODE_SIZE = 268
GPOP_RECORD_MAX = 254


# ---- push bodies (what the server sends)
def body_order(f):
    return text(f.get("text1", ""), 32) + text(f.get("text2", ""), 32)


def body_prompt(f):
    return struct.pack("<II", f.get("a", 0), f.get("b", 0)) + text(f.get("text", ""), 512)


def packed_node_word(node_type, node_kind, vendor):
    return (node_type & 0xFF) | ((node_kind & 0xFF) << 8) | ((vendor & 0xFFFF) << 16)


def flags_word(f):
    return (f.get("ptz", 0) & 0xFF) | ((f.get("talk", 0) & 0xFF) << 8) | ((f.get("coords", 0) & 0xFF) << 16)


def popedom_bytes(f):
    p = bytes(f.get("popedom", []))[:64]
    return p + bytes(64 - len(p))


def body_devn(f):
    """MONA_PUSH_DEVN_UPDATE_NODE, 168 bytes."""
    b = struct.pack("<IIII", f.get("kind", 1), f["node"], f.get("parent", 0),
                    packed_node_word(f.get("type", 0), f.get("node_kind", 0), f.get("vendor", 0)))
    b += text(f.get("name", ""), 32) + text(f.get("dev_id", ""), 32)
    b += struct.pack("<I", flags_word(f))
    b += bytes([f.get("recording", 0), f.get("arming", 0), f.get("id_type", 0), 0])
    b += struct.pack("<ii", f.get("lon", 0), f.get("lat", 0))
    b += popedom_bytes(f)
    b += struct.pack("<iI", f.get("popedom_count", 0), f.get("prompt", 0))
    assert len(b) == 168
    return b


def body_nkm(f):
    """MONA_PUSH_NKM_UPDATE_NODE, 532 bytes."""
    b = struct.pack("<IIII", f.get("kind", 1), f["node"], f.get("parent", 0),
                    packed_node_word(f.get("type", 0), f.get("node_kind", 0), f.get("vendor", 0)))
    b += text(f.get("name", ""), 128) + text(f.get("dev_id", ""), 32)
    b += struct.pack("<II", f.get("conn_mode", 0), f.get("dev_type", 0))
    b += bytes([f.get("id_type", 0), 0, 0, 0])
    b += text(f.get("conn_param", ""), 256)
    b += struct.pack("<I", flags_word(f))
    b += bytes([f.get("recording", 0), f.get("arming", 0), 0, 0])
    b += struct.pack("<ii", f.get("lon", 0), f.get("lat", 0))
    b += popedom_bytes(f)
    b += struct.pack("<iI", f.get("popedom_count", 0), f.get("prompt", 0))
    assert len(b) == 532
    return b


def body_del(f):
    return struct.pack("<I", f["node"])


def body_gpop(f):
    values = f.get("values")
    if values is None:
        values = list(range(f.get("count", 0)))
    return struct.pack("<II", f.get("all", 0), len(values)) + b"".join(
        struct.pack("<I", v & 0xFFFFFFFF) for v in values)


BODIES = {"order": body_order, "prompt": body_prompt, "devn": body_devn, "del": body_del,
          "gpop": body_gpop, "nkm": body_nkm}


# ---- the client's records (what the client should make of a push)
def dev_node(f, name_width, online):
    """The 268-byte device node as a push leaves it in a client that did not
    know the node before."""
    name = text(f.get("name", ""), name_width)[:name_width]
    name = untext(name)
    b = struct.pack("<III", f["node"], f.get("parent", 0), f.get("type", 0) & 0xFF)
    b += bytes([f.get("node_kind", 0), 0]) + struct.pack("<H", f.get("vendor", 0))
    b += bytes([f.get("id_type", 0)])
    b += text(name, 128) + text(f.get("dev_id", ""), 32)
    b += bytes([f.get("ptz", 0), f.get("talk", 0), f.get("coords", 0), online,
                f.get("recording", 0), f.get("arming", 0)]) + bytes(5)
    b += struct.pack("<ii", f.get("lon", 0), f.get("lat", 0))
    b += popedom_bytes(f)
    pc = f.get("popedom_count", 0)
    pc = 0 if pc < 0 else min(pc, 64)
    b += struct.pack("<iI", pc, f.get("prompt", 0))
    assert len(b) == NODE_SIZE
    return b


def push_record(kind, f):
    """The 1028-byte push record the client should queue for push kind."""
    if kind == "order":
        p = struct.pack("<I", 2) + text(f.get("text1", ""), 32) + text(f.get("text2", ""), 32)
    elif kind == "prompt":
        p = struct.pack("<III", 3, f.get("a", 0), f.get("b", 0)) + text(f.get("text", ""), 512)
    elif kind == "devn":
        p = struct.pack("<II", 4, f.get("kind", 1)) + dev_node(f, 32, 1)
    elif kind == "nkm":
        g = dict(f)
        g["node_kind"] = 0
        p = struct.pack("<II", 4, f.get("kind", 1)) + dev_node(g, 128, 1)
    elif kind == "del":
        p = struct.pack("<II", 5, f["node"])
    elif kind == "gpop":
        values = f.get("values")
        if values is None:
            values = list(range(f.get("count", 0)))
        kept = values[:GPOP_RECORD_MAX]
        p = struct.pack("<III", 6, f.get("all", 0), len(kept)) + b"".join(
            struct.pack("<I", v & 0xFFFFFFFF) for v in kept)
    else:
        raise ValueError("unknown push kind %r" % kind)
    return p + bytes(PUSH_RECORD_SIZE - len(p))


# ---- configuration image (1,356 bytes), the client's cached configuration
CONFIG_IMAGE_SIZE = 1356


def read_config_image(data):
    """The fields of a configuration image; raises ValueError when it is not
    one (length or version)."""
    if len(data) != CONFIG_IMAGE_SIZE:
        raise ValueError("image of %d bytes, %d expected" % (len(data), CONFIG_IMAGE_SIZE))
    version = struct.unpack_from("<I", data, 0)[0]
    if version != 258:
        raise ValueError("image version %d, 258 expected" % version)
    u16 = lambda off: struct.unpack_from("<H", data, off)[0]  # noqa: E731
    u32 = lambda off: struct.unpack_from("<I", data, off)[0]  # noqa: E731
    return {
        "version": version,
        "server_addr": untext(data[4:132]),
        "server_port": u16(132),
        "cloud_addr": untext(data[136:152]),
        "cloud_port": u16(152),
        "auth_addr": untext(data[156:172]),
        "auth_port": u16(172),
        "server_flag": untext(data[176:208]),
        "nat1": u32(208),
        "nat2": u32(212),
        "user_id": untext(data[216:248]),
        "password_zero": data[248:312] == bytes(64),
        "client_id": untext(data[312:376]),
        "reserved_zero": data[376:440] == bytes(64),
        "login_in_hex": data[440:1284].hex(),
        "all_popedom": u32(1284),
        "popedom_hex": data[1288:1352].hex(),
        "popedom_count": struct.unpack_from("<i", data, 1352)[0],
    }


# ---- client configuration table entry (148 bytes)
def config_entry(param_id, name, value_type, int_value=0, real_value=0.0, text_value=""):
    b = struct.pack("<I", param_id) + text(name, 12) + bytes(52)
    b += struct.pack("<iid", value_type, int_value, real_value) + text(text_value, 64)
    assert len(b) == 148
    return b
