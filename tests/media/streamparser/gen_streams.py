#!/usr/bin/env python3
"""Wraps elementary-stream access units into the device stream formats the
stream parsers read, byte for byte from the formats' tables.

Every command writes the stream and an index (one line per frame:
"<kind> <key> <source offset> <length>") that names where each frame's
payload comes from in the source files, so a test can compare what the
parser hands back with the source bytes.

  gen_streams.py dhav  --video ES --codec h264|h265 [--audio RAW] [--repeat N] --out F --index F
  gen_streams.py new   --video ES [--audio RAW] --out F --index F
  gen_streams.py sh    --video M4V [--audio RAW] --out F --index F
  gen_streams.py new   ... --record N
    pads every frame with a 0x000001F1 filler frame to N bytes, so that a
    muxer can carry the framed stream as fixed-size raw pictures
  gen_streams.py asffix --in ASF --out F [--repeat N]
    rewrites an ASF file's data packets into the form the devices send:
    error correction data, a 16-bit padding length, no packet length or
    sequence fields (each packet grows by 2 bytes)
  gen_streams.py psfix --in VOB --out F --index F
    renumbers an MPEG-2 program stream's H.264 video (stream id 0xE2) as
    stream 0xE0, as the devices send it; the index lists the PES packets.
"""
import argparse
import struct
import sys


def fail(msg):
    print("gen_streams: " + msg, file=sys.stderr)
    sys.exit(2)


def start_codes(data):
    """Offsets of every 00 00 01 start code (the offset of its first zero;
    a four-byte code begins one byte earlier)."""
    out = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        s = i - 1 if i > 0 and data[i - 1] == 0 else i
        out.append((s, i + 3))
        i = data.find(b"\x00\x00\x01", i + 3)
    return out


def access_units(data, codec):
    """Splits an Annex B stream at its access unit delimiters; yields
    (offset, length, key)."""
    codes = start_codes(data)
    if not codes:
        fail("no start codes in the video")
    aud = []
    for s, h in codes:
        if h >= len(data):
            continue
        nal = (data[h] & 0x1F) if codec == "h264" else ((data[h] >> 1) & 0x3F)
        if (codec == "h264" and nal == 9) or (codec == "h265" and nal == 35):
            aud.append(s)
    if not aud or aud[0] != 0:
        fail("the video must begin with an access unit delimiter in every access unit")
    aud.append(len(data))
    for a, b in zip(aud, aud[1:]):
        key = False
        for s, h in codes:
            if a <= s < b and h < len(data):
                nal = (data[h] & 0x1F) if codec == "h264" else ((data[h] >> 1) & 0x3F)
                if (codec == "h264" and nal == 5) or (codec == "h265" and 16 <= nal <= 21):
                    key = True
        yield a, b - a, key


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def dhav_frame(ftype, seq, t, ext, payload):
    flen = 24 + len(ext) + len(payload) + 8
    head = bytearray(b"DHAV")
    head += bytes([ftype, 0, 0, 0])
    head += struct.pack("<III", seq, flen, t)
    head += b"\x00\x00"
    head += bytes([len(ext)])
    head.append(sum(head) & 0xFF)
    assert len(head) == 24
    return bytes(head) + ext + payload + b"dhav" + struct.pack("<I", flen)


def interleave(video, audio_chunks, every):
    """Yields ('v', item) and ('a', item): one audio chunk after every
    `every` video frames."""
    ai = 0
    for n, v in enumerate(video):
        yield "v", v
        if audio_chunks and (n + 1) % every == 0 and ai < len(audio_chunks):
            yield "a", audio_chunks[ai]
            ai += 1


def audio_chunks(raw, size):
    return [(o, min(size, len(raw) - o)) for o in range(0, len(raw), size)]


def cmd_dhav(a):
    video = open(a.video, "rb").read()
    audio = open(a.audio, "rb").read() if a.audio else b""
    codec_code = {"h264": 2, "h265": 8}[a.codec]
    out, index = bytearray(), []
    seq = 0
    t = packed_time(2026, 12, 26, 18, 30, 5)
    w, h = a.width, a.height
    items = list(interleave(list(access_units(video, a.codec)), audio_chunks(audio, 320), 2)) * a.repeat
    for kind, item in items:
        off, n = item[0], item[1]
        if kind == "v":
            seq += 1
            key = item[2]
            if key:
                # 0x80: size in units of 8; 0x81: codec code and frame rate.
                ext = bytes([0x80, 0, w // 8, h // 8, 0x81, 0, codec_code, 25])
                out += dhav_frame(0xFD, seq, t, ext, video[off:off + n])
            else:
                out += dhav_frame(0xFC, seq, t, b"", video[off:off + n])
            index.append("v %d %d %d" % (1 if key else 0, off, n))
        else:
            # Audio description: tag, channels, codec (14: G.711 A-law), rate code 2 (8000 Hz).
            ext = bytes([0x83, 1, 14, 2])
            out += dhav_frame(0xF0, seq, t, ext, audio[off:off + n])
            index.append("a 0 %d %d" % (off, n))
    open(a.out, "wb").write(out)
    open(a.index, "w").write("\n".join(index) + "\n")


def cmd_new(a):
    video = open(a.video, "rb").read()
    audio = open(a.audio, "rb").read() if a.audio else b""
    out, index = bytearray(), []
    seq = 0
    t = packed_time(2026, 12, 26, 18, 30, 5)
    for kind, item in interleave(list(access_units(video, "h264")), audio_chunks(audio, 320), 2):
        off, n = item[0], item[1]
        data = (video if kind == "v" else audio)[off:off + n]
        if kind == "v":
            seq = (seq + 1) & 0xFF
            if item[2]:
                # 0x1FD: H.264 key frame, 12-byte head.
                head = bytes([0, 0, 1, 0xFD, 0, 25, a.width // 8, a.height // 8]) + struct.pack("<I", t)
                head += struct.pack("<I", n)[:3] + bytes([seq])
            else:
                head = bytes([0, 0, 1, 0xFC]) + struct.pack("<I", n)[:3] + bytes([seq])
            index.append("v %d %d %d" % (1 if item[2] else 0, off, n))
        else:
            head = bytes([0, 0, 1, 0xF0, 14, 2]) + struct.pack("<H", n)
            index.append("a 0 %d %d" % (off, n))
        frame = head + data
        if a.record:
            fill = a.record - len(frame)
            if fill < 16:
                fail("frame of %d bytes does not fit a record of %d" % (len(frame), a.record))
            frame += bytes([0, 0, 1, 0xF1, 8, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", fill - 16) + b"\x55" * (fill - 16)
        out += frame
    open(a.out, "wb").write(out)
    open(a.index, "w").write("\n".join(index) + "\n")


def cmd_sh(a):
    video = open(a.video, "rb").read()
    audio = open(a.audio, "rb").read() if a.audio else b""
    out = bytearray()
    # Width and height in the head: ((b3 << 8 | b2) * 2) & 0x3F0 and (b3 << 3) & 0x7F0.
    if a.width % 16 or a.height % 16:
        fail("width and height must be multiples of 16")
    b3 = a.height >> 3
    lo = (a.width >> 1) & 0x1F8
    b2 = lo & 0xFF
    if ((((b3 << 8) | b2) * 2) & 0x3F0) != a.width or ((b3 << 3) & 0x7F0) != a.height:
        fail("size %dx%d cannot be written in this head" % (a.width, a.height))
    seq = 0
    ai = 0
    t = 1798309805  # 2026-12-26 18:30:05 UTC
    pad = (-len(video)) % 1024
    video = video + b"\x00" * pad
    for off in range(0, len(video), 1024):
        seq += 1
        head = bytes([0, 0, 1, 0xF2, 0, 25 << 3, b2, b3]) + struct.pack("<II", t, seq)
        out += head + video[off:off + 1024]
        if audio and seq % 3 == 0 and ai < len(audio):
            n = min(320, len(audio) - ai)
            out += bytes([0, 0, 1, 0xF0, 14, 2]) + struct.pack("<H", n) + b"\x00" * 8 + audio[ai:ai + n]
            ai += n
    open(a.out, "wb").write(out)
    open(a.index, "w").write("")


ASF_HEADER = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
ASF_FILE_PROPERTIES = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
ASF_DATA = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")


def field(data, pos, kind):
    """Reads an ASF variable-size field of type 0..3; (value, new pos)."""
    size = (0, 1, 2, 4)[kind]
    if pos + size > len(data):
        fail("packet field past the packet")
    return (int.from_bytes(data[pos:pos + size], "little") if size else 0), pos + size


def cmd_asffix(a):
    d = bytearray(open(a.input, "rb").read())
    if d[:16] != ASF_HEADER:
        fail("not an ASF file")
    hsize = struct.unpack_from("<Q", d, 16)[0]
    fp = d.find(ASF_FILE_PROPERTIES, 30, hsize)
    if fp < 0:
        fail("no file properties")
    ps = struct.unpack_from("<I", d, fp + 92)[0]
    if ps != struct.unpack_from("<I", d, fp + 96)[0]:
        fail("packets of varying size")
    if d[hsize:hsize + 16] != ASF_DATA:
        fail("no data object after the header")
    count = struct.unpack_from("<Q", d, hsize + 40)[0]
    nps = ps + 2
    out = bytearray(d[:hsize + 50])
    struct.pack_into("<II", out, fp + 92, nps, nps)
    struct.pack_into("<Q", out, hsize + 16, 50 + count * nps)
    at = hsize + 50
    for _ in range(count):
        p = d[at:at + ps]
        if len(p) != ps:
            fail("data object cut short")
        if p[0] != 0x82 or p[1] != 0 or p[2] != 0:
            fail("packet without the 2-byte error correction data")
        ltf, pf = p[3], p[4]
        if pf != 0x5D:
            fail("property flags %#x, the devices send 0x5d" % pf)
        pos = 5
        plen, pos = field(p, pos, (ltf >> 5) & 3)
        _, pos = field(p, pos, (ltf >> 1) & 3)
        pad, pos = field(p, pos, (ltf >> 3) & 3)
        if plen and plen != ps:
            fail("packet length field %d differs from %d" % (plen, ps))
        body = p[pos:pos + 6]  # send time and duration
        payloads = p[pos + 6:ps - pad]
        new_pad = nps - 13 - len(payloads)
        q = bytes([0x82, 0, 0, 0x10 | (ltf & 1), 0x5D]) + struct.pack("<H", new_pad) + body + payloads
        out += q + b"\x00" * new_pad
        at += ps
    packets = out[hsize + 50:]
    out += packets * (a.repeat - 1)
    struct.pack_into("<Q", out, hsize + 16, 50 + count * a.repeat * nps)
    struct.pack_into("<Q", out, hsize + 40, count * a.repeat)
    out += d[at:]
    open(a.out, "wb").write(out)


def cmd_psfix(a):
    d = bytearray(open(a.input, "rb").read())
    index = []
    i = 0
    while i + 6 <= len(d):
        if d[i:i + 3] != b"\x00\x00\x01":
            fail("no start code at %d" % i)
        sid = d[i + 3]
        if sid == 0xB9:
            break
        if sid == 0xBA:
            if i + 14 > len(d) or (d[i + 4] >> 6) != 1:
                fail("not an MPEG-2 pack header at %d" % i)
            i += 14 + (d[i + 13] & 7)
            continue
        n = (d[i + 4] << 8) | d[i + 5]
        if sid == 0xBB:
            # System header: stream entries of 3 bytes from offset 12.
            for k in range(i + 12, i + 6 + n, 3):
                if d[k] == 0xE2:
                    d[k] = 0xE0
        elif sid in (0xE2, 0xE0, 0xC0):
            if sid == 0xE2:
                d[i + 3] = 0xE0
            h = d[i + 8]
            index.append("%s 0 %d %d" % ("v" if sid != 0xC0 else "a", i + 9 + h, n - 3 - h))
        i += 6 + n
    open(a.out, "wb").write(d)
    open(a.index, "w").write("\n".join(index) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("dhav", "new", "sh"):
        s = sub.add_parser(name)
        s.add_argument("--video", required=True)
        s.add_argument("--audio")
        s.add_argument("--codec", choices=["h264", "h265"], default="h264")
        s.add_argument("--width", type=int, default=320)
        s.add_argument("--height", type=int, default=240)
        s.add_argument("--out", required=True)
        s.add_argument("--index", required=True)
        s.add_argument("--record", type=int, default=0)
        s.add_argument("--repeat", type=int, default=1)
    s = sub.add_parser("asffix")
    s.add_argument("--in", dest="input", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--repeat", type=int, default=1)
    s = sub.add_parser("psfix")
    s.add_argument("--in", dest="input", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--index", required=True)
    a = p.parse_args()
    if a.cmd == "psfix":
        return cmd_psfix(a)
    if a.repeat < 1 or a.repeat > 1000:
        fail("bad repeat count")
    if a.cmd == "asffix":
        return cmd_asffix(a)
    if a.width <= 0 or a.height <= 0 or a.width > 2040 or a.height > 2040:
        fail("bad picture size")
    {"dhav": cmd_dhav, "new": cmd_new, "sh": cmd_sh}[a.cmd](a)


if __name__ == "__main__":
    main()
