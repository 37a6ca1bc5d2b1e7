"""Cloud extras of the account server: the custom configuration and vendor
tables (0x3A10E, 0x30401), system messages (0x30305), demonstration devices
(0x30304) and camera thumbnails (0x30510-0x30513). Each request is checked
against its body length and printed as EXTRA_REQ func=0x... len=N hex=...;
the answers are fixed and built here from the byte tables:

- config: two entries ("Brand" = "Vigil", "Color" = "blue");
- vendor: 2060 -> 1009 ("acme") and 3000 -> 0 ("plain");
- system messages: one item whose title has 200 characters;
- demo: one device (texts "d1".."d5", numbers 11 and 22), out text "demo",
  out value 77;
- thumbnail url: state 3; camera ids starting with "flag1" get address
  flag 1, others flag 2 with "http://thumb/<camera id>.jpg";
- all thumbnails: two entries ("cam1", "cam2").
"""
import struct

import compound

LENGTHS = {0x3A10E: 296, 0x30401: 296, 0x30305: 36, 0x30304: 56, 0x30510: 44, 0x30511: 44,
           0x30512: 40, 0x30513: 40}
HANDLED = tuple(LENGTHS)
LOGIN_FIRST = (0x30510, 0x30511, 0x30512, 0x30513)


def fixed(text, size):
    raw = text.encode()[: size - 1]
    return raw + b"\0" * (size - len(raw))


def handle(server, pkt, log):
    """(result, body) for the calls here; None for any other function."""
    func = pkt.func_id
    if func not in LENGTHS or func in server.answers:
        return None
    b = pkt.body
    log("EXTRA_REQ", "func=0x%x" % func, "len=%d" % len(b), "hex=%s" % b.hex())
    if len(b) != LENGTHS[func]:
        log("BAD_INPUT", "extra call 0x%x of %d bytes, want %d" % (func, len(b), LENGTHS[func]))
        return 13, b""
    if func in LOGIN_FIRST and struct.unpack_from("<I", b, 0)[0] == 0:
        log("BAD_INPUT", "extra call 0x%x without a login id" % func)
        return 124, b""
    if func == 0x3A10E:
        entries = fixed("Brand", 64) + fixed("Vigil", 128) + fixed("Color", 64) + fixed("blue", 128)
        return 0, b[:292] + struct.pack("<I", 2) + entries
    if func == 0x30401:
        entries = (struct.pack("<I", 2060) + fixed("acme", 32) + struct.pack("<I", 1009) + bytes(64)
                   + struct.pack("<I", 3000) + fixed("plain", 32) + struct.pack("<I", 0) + bytes(64))
        return 0, b[:292] + struct.pack("<I", 2) + entries
    if func == 0x30305:
        w = compound.Writer()
        w.string("m1").string("2026-12-26 10:00:00").string("T" * 200).string("content one")
        return 0, b[:32] + struct.pack("<I", 1) + bytes(w.out)
    if func == 0x30304:
        e = (fixed("d1", 64) + fixed("d2", 64) + fixed("d3", 32) + struct.pack("<II", 11, 22)
             + fixed("d4", 256) + fixed("d5", 128))
        return 0, b[:32] + fixed("demo", 16) + struct.pack("<HH", 77, 0) + struct.pack("<I", 1) + e
    if func in (0x30510, 0x30511):
        cam = b[4:36].split(b"\0")[0].decode()
        flag = 1 if cam.startswith("flag1") else 2
        return 0, b[:36] + struct.pack("<ii", 3, flag) + fixed("http://thumb/%s.jpg" % cam, 128)
    if func == 0x30512:
        entries = (fixed("cam1", 32) + fixed("http://t/1", 128) + struct.pack("<i", 1)
                   + fixed("cam2", 32) + fixed("http://t/2", 128) + struct.pack("<i", 2))
        return 0, b[:36] + struct.pack("<I", 2) + entries
    return 0, b""
