"""Alarm settings calls of the account server (0x30214-0x3022E): every
request is checked against its body length, printed as
ALARM_REQ func=0x... len=N hex=<body> (no call here carries a password) and
answered; the queries answer fixed contents built here from the byte tables:

- 0x30216 accepters: two entries ("bob" / "shared", "carol" / "family");
- 0x30217 the sharing user "owner";
- 0x3021E arm information: flag 1, types "1,2", states 1/2/3, notification
  count 25 with the 20 entries that fit (type i, parameter "p<i>"), action
  count 9 with the 6 that fit (values i*10 .. i*10+4);
- 0x30220 alarm records: two entries; 0x30222 village records: one entry;
- 0x30224 language "en-US"; 0x30228 / 0x3022B value 5; 0x3022D values 11, 22.

The login id at +0 must be the session's; a wrong one is answered with
result 124 (not logged in).

With --alarm-state (AlarmState) the account keeps each device's settings
instead: arming, disarming and the notice targets change them and the arm
information answers them. Every field of those requests is then checked (a
device of the signed-in user's tree, a type list of distinct codes 1 to 5 in
ascending order joined by ",", notice kind 1 or 2, a non-empty parameter,
an SMS number of 11 characters, a target that exists when it is cancelled,
zero padding after every text and in the unused tails); a request that fails
a check is logged as BAD_INPUT and refused with result 13. Each accepted
change is printed decoded:
ALARM SET dev=D types=T [token=K] / ALARM CANCEL dev=D /
ALARM NOTIFY_ADD dev=D kind=K param=P / ALARM NOTIFY_DEL dev=D kind=K param=P.
"""
import struct
import threading


LENGTHS = {
    0x30214: 420, 0x30215: 292, 0x30216: 40, 0x30217: 68, 0x30218: 100, 0x30226: 292,
    0x30219: 100, 0x3021A: 168, 0x3021B: 168, 0x3021C: 56, 0x3021D: 40, 0x3021E: 2884,
    0x3021F: 40, 0x30220: 72, 0x30221: 36, 0x30227: 40, 0x30228: 8, 0x30229: 8,
    0x3022A: 132, 0x3022B: 8, 0x3022C: 8, 0x3022D: 140, 0x3022E: 148, 0x30222: 36,
    0x30223: 100, 0x30224: 232, 0x30225: 232,
}
HANDLED = tuple(LENGTHS)


def fixed(text, size):
    raw = text.encode()[: size - 1]
    return raw + b"\0" * (size - len(raw))


def date_time(y, mo, d, h, mi, s):
    return struct.pack("<HHBBBBI", y, mo, d, h, mi, s, 0)


def alarm_entry(k):
    """The server's 244-byte alarm record entry."""
    return (fixed("rec%d" % k, 32) + fixed("DEV%d" % k, 32) + fixed("Camera %d" % k, 32)
            + struct.pack("<II", 3 + k, k) + date_time(2026, 12, 26, 8, k, 30)
            + fixed("motion %d" % k, 128))


def village_entry(k):
    """The server's 460-byte village record entry."""
    return (fixed("v%d" % k, 32) + fixed("b%d" % k, 32) + fixed("c%d" % k, 32)
            + struct.pack("<ii", 7, 8) + date_time(2026, 1, 2, 3, 4, 5) + fixed("d", 128)
            + fixed("e", 64) + fixed("f", 32) + fixed("g", 32) + fixed("h", 20) + fixed("i", 68))


def arm_info(body):
    out = bytearray(2884)
    out[0:36] = body[0:36]
    struct.pack_into("<I", out, 36, 1)
    out[40:104] = fixed("1,2", 64)
    struct.pack_into("<IIII", out, 104, 1, 2, 3, 25)
    for i in range(20):
        struct.pack_into("<I", out, 120 + i * 132, i)
        out[124 + i * 132:252 + i * 132] = fixed("p%d" % i, 128)
    struct.pack_into("<I", out, 2760, 9)
    for i in range(6):
        struct.pack_into("<5I", out, 2764 + i * 20, *[i * 10 + k for k in range(5)])
    return bytes(out)


class BadField(Exception):
    pass


def text_field(b, off, size, what):
    """The NUL-ended UTF-8 text of a fixed field; everything after it must be 0."""
    raw = b[off:off + size]
    end = raw.find(b"\0")
    if end < 0:
        raise BadField("%s fills its %d bytes without an end" % (what, size))
    if any(raw[end:]):
        raise BadField("%s has bytes after its end" % what)
    try:
        return raw[:end].decode()
    except UnicodeDecodeError:
        raise BadField("%s is not UTF-8" % what)


def zero_tail(b, off, what):
    if any(b[off:]):
        raise BadField("%s: bytes from +%d are not 0" % (what, off))


class AlarmState:
    """Alarm settings per (user, device): armed types and notice targets."""

    def __init__(self):
        self.lock = threading.Lock()
        self.devices = {}  # (user, dev) -> {"types": str, "notify": [(kind, param)]}

    def entry(self, user, dev):
        return self.devices.setdefault((user, dev), {"types": "", "notify": []})

    def arm_info(self, body, user, dev):
        with self.lock:
            e = self.entry(user, dev)
            out = bytearray(2884)
            out[0:36] = body[0:36]
            struct.pack_into("<I", out, 36, 1 if e["types"] else 0)
            out[40:104] = fixed(e["types"], 64)
            notify = e["notify"][:20]
            struct.pack_into("<IIII", out, 104, 1 if e["types"] else 0, 1 if notify else 0, 0,
                             len(notify))
            for i, (kind, param) in enumerate(notify):
                struct.pack_into("<I", out, 120 + i * 132, kind)
                out[124 + i * 132:252 + i * 132] = fixed(param, 128)
            return bytes(out)


def check_types(types):
    codes = types.split(",") if types else []
    if not codes or any(not c.isdigit() for c in codes):
        raise BadField("alarm types %r are not a list of codes" % types)
    nums = [int(c) for c in codes]
    if any(n < 1 or n > 5 for n in nums) or nums != sorted(set(nums)) or \
            ",".join(str(n) for n in nums) != types:
        raise BadField("alarm types %r are not distinct codes 1-5 in order" % types)


def stateful(server, pkt, log, state):
    """(result, body) of the settings calls with their fields checked; None
    for the calls this mode leaves to the fixed answers."""
    func, b = pkt.func_id, pkt.body
    if func not in (0x30218, 0x30226, 0x30219, 0x3021A, 0x3021B, 0x3021E):
        return None
    user = server.login.sessions.get(struct.unpack_from("<I", b, 0)[0])
    tree = server.db.tree(user) if user else None
    try:
        if tree is None:
            raise BadField("login id of no session")
        dev = text_field(b, 4, 32, "device id")
        if dev not in {n.dev_id for n in tree.nodes.values() if n.dev_id}:
            raise BadField("device %r is not in the tree of %s" % (dev, user))
        if func == 0x3021E:
            zero_tail(b, 36, "arm information query")
            return 0, state.arm_info(b, user, dev)
        with state.lock:
            e = state.entry(user, dev)
            if func in (0x30218, 0x30226):
                types = text_field(b, 36, 64, "alarm types")
                check_types(types)
                token = ""
                if func == 0x30226:
                    token = text_field(b, 100, 128, "push token")
                    if not token:
                        raise BadField("empty push token")
                    zero_tail(b, 228, "arming with a token")
                e["types"] = types
                if token and (1, token) not in e["notify"]:
                    e["notify"].append((1, token))
                log("ALARM", "SET", "dev=%s" % dev, "types=%s" % types,
                    *(["token=%s" % token] if token else []))
                return 0, b""
            if func == 0x30219:
                zero_tail(b, 36, "disarming")
                e["types"] = ""
                log("ALARM", "CANCEL", "dev=%s" % dev)
                return 0, b""
            kind = struct.unpack_from("<I", b, 36)[0]
            param = text_field(b, 40, 128, "notice parameter")
            if kind not in (1, 2):
                raise BadField("notice kind %d" % kind)
            if not param:
                raise BadField("empty notice parameter")
            if kind == 2 and len(param) != 11:
                raise BadField("SMS number %r of %d characters" % (param, len(param)))
            if func == 0x3021A:
                if (kind, param) not in e["notify"]:
                    e["notify"].append((kind, param))
                log("ALARM", "NOTIFY_ADD", "dev=%s" % dev, "kind=%d" % kind, "param=%s" % param)
                return 0, b""
            if (kind, param) not in e["notify"]:
                raise BadField("no notice target kind %d %r to cancel" % (kind, param))
            e["notify"].remove((kind, param))
            log("ALARM", "NOTIFY_DEL", "dev=%s" % dev, "kind=%d" % kind, "param=%s" % param)
            return 0, b""
    except BadField as err:
        log("BAD_INPUT", "alarm call 0x%x: %s" % (func, err))
        return 13, b""


def handle(server, pkt, log):
    """(result, body) for the calls here; None for any other function."""
    func = pkt.func_id
    if func not in LENGTHS or func in server.answers:
        return None
    b = pkt.body
    log("ALARM_REQ", "func=0x%x" % func, "len=%d" % len(b), "hex=%s" % b.hex())
    if len(b) != LENGTHS[func]:
        log("BAD_INPUT", "alarm call 0x%x of %d bytes, want %d" % (func, len(b), LENGTHS[func]))
        return 13, b""
    login_id = struct.unpack_from("<I", b, 0)[0]
    if login_id == 0:
        log("BAD_INPUT", "alarm call 0x%x without a login id" % func)
        return 124, b""
    state = getattr(server, "alarm_state", None)
    if state is not None:
        answer = stateful(server, pkt, log, state)
        if answer is not None:
            return answer
    if func == 0x30216:
        entries = fixed("bob", 32) + fixed("shared", 128) + fixed("carol", 32) + fixed("family", 128)
        return 0, b[:36] + struct.pack("<I", 2) + entries
    if func == 0x30217:
        return 0, b[:36] + fixed("owner", 32)
    if func == 0x3021E:
        return 0, arm_info(b)
    if func == 0x30220:
        return 0, b[:68] + struct.pack("<I", 2) + alarm_entry(0) + alarm_entry(1)
    if func == 0x30222:
        return 0, b[:32] + struct.pack("<I", 1) + village_entry(0)
    if func == 0x30224:
        return 0, b[:136] + fixed("en-US", 32) + bytes(64)
    if func in (0x30228, 0x3022B):
        return 0, b[:4] + struct.pack("<i", 5)
    if func == 0x3022D:
        return 0, b[:132] + struct.pack("<ii", 11, 22)
    return 0, b""
