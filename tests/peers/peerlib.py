"""Shared pieces of the test peers, built by hand from the layout tables
(struct, little-endian); shares nothing with the library under test.

- Text fields: fixed(text, size) writes a fixed-width NUL-padded field,
  ctext(field) reads a NUL-terminated one.
- IPv4: ip_to_u32 / u32_to_ip convert dotted text and the host-order
  number the records carry.
- The 40-byte packet front of the server packets and its XOR coding:
  build_packet(...), parse_front(data), encode(data), KEY.
- Failing loudly: parser() refuses unknown and abbreviated options,
  parse_spec() refuses unknown keys, fail_loudly() makes an exception in any
  thread print its traceback and end the peer with status 70, bad() logs a
  malformed input with what was wrong.
"""
import argparse
import ctypes
import os
import socket
import struct
import sys
import threading
import traceback

NET_HEAD_FLAG = 0xFFFFFFFF
FRONT_SIZE = 40
NET_HEAD_SIZE = 16
VERSION = 0x0100
THREAD_FAILURE_STATUS = 70


# ---- text fields

def fixed(text, size, encoding="utf-8"):
    """text in a field of size bytes: at most size - 1 bytes, NUL-padded."""
    raw = text.encode(encoding)[: size - 1]
    return raw + b"\0" * (size - len(raw))


def ctext(field, encoding="utf-8"):
    """The text of a field up to its first NUL (or its end)."""
    field = bytes(field)
    nul = field.find(b"\0")
    return (field if nul < 0 else field[:nul]).decode(encoding, "replace")


# ---- IPv4

def ip_to_u32(text):
    """Dotted text to the host-order number (a.b.c.d -> a << 24 | ...)."""
    return struct.unpack(">I", socket.inet_aton(text))[0]


def u32_to_ip(value):
    return socket.inet_ntoa(struct.pack(">I", value & 0xFFFFFFFF))


# ---- the 40-byte front

def load_key():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packet_codec_key.hex")
    with open(path) as f:
        key = bytes.fromhex(f.read().strip())
    if len(key) != 16:
        raise ValueError("packet_codec_key.hex must hold 16 bytes")
    return key


KEY = load_key()


def encode(data):
    """XOR with the key table; index 0 is data[0]. Its own inverse."""
    return bytes(b ^ KEY[i % 16] for i, b in enumerate(data))


def build_packet(ptype, func_id, trans_id, serial, result, body=b"", coded=False):
    """16-byte net head, 24-byte packet head, body; coded: everything after
    the net head XOR-coded and coding flags 2."""
    total = FRONT_SIZE + len(body)
    flags = 2 if coded else 0
    net = struct.pack("<IIIHH", NET_HEAD_FLAG, total, 0, flags, 0)
    head = struct.pack("<HHIIIiI", VERSION, ptype, func_id, trans_id, serial, result, len(body))
    rest = head + bytes(body)
    return net + (encode(rest) if coded else rest)


def parse_front(data):
    """(net fields (flag, total, flags), head fields (version, type, function,
    transaction, serial, result, body length), body) of one whole packet;
    decodes a coded one. Raises ValueError saying what is wrong."""
    if len(data) < FRONT_SIZE:
        raise ValueError("packet of %d bytes is shorter than the 40-byte front" % len(data))
    flag, total, _, flags, _ = struct.unpack_from("<IIIHH", data, 0)
    if flag != NET_HEAD_FLAG:
        raise ValueError("net head flag 0x%08x" % flag)
    if total < FRONT_SIZE or total > len(data):
        raise ValueError("packet size %d outside 40..%d" % (total, len(data)))
    rest = bytes(data[NET_HEAD_SIZE:total])
    if flags & 6 == 2:
        rest = encode(rest)
    head = struct.unpack_from("<HHIIIiI", rest, 0)
    if head[6] != total - FRONT_SIZE:
        raise ValueError("body length %d disagrees with the packet size %d" % (head[6], total))
    return (flag, total, flags), head, rest[24:]


# ---- network namespaces

CLONE_NEWNET = 0x40000000


def enter_netns(name):
    """Moves this process into the named network namespace (/run/netns/NAME)
    before it opens sockets; ends the peer with the reason on failure."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        fd = os.open("/run/netns/" + name, os.O_RDONLY)
    except OSError as e:
        sys.exit("netns %s: %s" % (name, e))
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        sys.exit("setns %s: %s" % (name, os.strerror(err)))
    os.close(fd)


# ---- media

def access_units(data, who):
    """(offset, length, key) of each H.264 access unit of an Annex B clip, cut
    at its access unit delimiters; key is True for a unit with an IDR slice.
    A clip that does not begin with a delimiter ends the peer (who names it)."""
    starts, keys = [], []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        s = i - 1 if i > 0 and data[i - 1] == 0 else i
        if i + 3 < len(data):
            nal = data[i + 3] & 0x1F
            if nal == 9:
                starts.append(s)
                keys.append(False)
            elif nal == 5 and keys:
                keys[-1] = True
        i = data.find(b"\x00\x00\x01", i + 3)
    if not starts or starts[0] != 0:
        raise SystemExit("%s: the video must have an access unit delimiter before every frame" % who)
    starts.append(len(data))
    return [(a, b - a, k) for a, b, k in zip(starts, starts[1:], keys)]


# ---- serving

def serve_tcp(bind, port, on_accept):
    """Listens on bind:port, prints "PORT <n>", and hands every accepted
    socket (TCP_NODELAY set) to on_accept until interrupted."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((bind, port))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])
    try:
        while True:
            s, _ = srv.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            on_accept(s)
    except KeyboardInterrupt:
        pass


# ---- failing loudly

def parser(description=None, **kw):
    """An argument parser that refuses unknown options and abbreviations."""
    return argparse.ArgumentParser(description=description, allow_abbrev=False, **kw)


def parse_spec(spec, known, what, error=None):
    """key=value,key=value into a dict. known maps each key to a value
    placeholder, or None for a bare flag. A key outside known, or a key
    without its value, is an error: error(msg) when given, else ValueError."""
    out = {}
    for part in spec.split(","):
        part = part.strip()
        if not part:
            continue
        key, eq, value = part.partition("=")
        key = key.strip()
        if key not in known:
            msg = "%s: unknown key %r (known: %s)" % (what, key, ", ".join(sorted(known)))
        elif not eq and known[key] is not None:
            msg = "%s: key %r needs a value" % (what, key)
        else:
            out[key] = value.strip() if eq else ""
            continue
        if error:
            error(msg)
        raise ValueError(msg)
    return out


def fail_loudly():
    """An exception escaping any thread prints its traceback and ends the
    whole peer with status 70, so a test sees the failure."""

    def hook(args):
        if args.exc_type is SystemExit:
            return
        name = args.thread.name if args.thread else "?"
        sys.stderr.write("peer thread %s failed:\n" % name)
        traceback.print_exception(args.exc_type, args.exc_value, args.exc_traceback)
        sys.stderr.flush()
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        os._exit(THREAD_FAILURE_STATUS)

    threading.excepthook = hook


_out_lock = threading.Lock()


def say(*parts):
    """One event line on standard output, flushed."""
    with _out_lock:
        print(" ".join(str(p) for p in parts), flush=True)


def bad(what, reason, source=None):
    """Logs a malformed input: BAD <what> <reason> [FROM <addr>:<port>]."""
    line = ["BAD", what, reason]
    if source:
        line += ["FROM", "%s:%d" % (source[0], source[1])]
    say(*line)
