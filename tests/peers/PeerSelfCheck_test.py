#!/usr/bin/env python3
"""Self-check of the test peers (no test framework): each refuses a bad
option, key or fault mode at start with status 2 and a reason; a live peer
logs a malformed datagram or message with what was wrong; the UDP cloud
peer decodes a coded request and answers it coded; an exception in a peer
thread ends the peer with status 70.

Runs in a private network namespace (ctest through tests/netns-run); by
hand: tests/netns-run python3 tests/peers/PeerSelfCheck_test.py
"""
import concurrent.futures
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peerlib  # noqa: E402

failures = []
# The long wait for a peer's start, answer or line: a busy machine may be
# slow, and a peer that answers ends the wait at once.
WAIT_S = 60


def check(name, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail and not ok else ""),
          flush=True)
    if not ok:
        failures.append(name)


def run(args, stdin=""):
    p = subprocess.run([sys.executable] + args, input=stdin, capture_output=True, text=True,
                       timeout=WAIT_S, cwd=HERE)
    return p.returncode, p.stderr


# (peer and arguments, text the refusal must contain)
REFUSED = [
    (["cloud_udp.py", "--no-such-option"], "unrecognized arguments"),
    (["cloud_udp.py", "--serv", "127.0.0.1"], "unrecognized arguments"),  # no abbreviations
    (["cloud_udp.py", "--server", "127.0.0.1,group=1,bogus=2"], "unknown key 'bogus'"),
    (["cloud_udp.py", "--server", "127.0.0.1,load"], "needs a value"),
    (["cloud_udp.py", "--server", "localhost"], "not an IPv4 address"),
    (["cloud_tcp/main.py", "--no-such-option"], "unrecognized arguments"),
    (["cloud_tcp/main.py", "--fault", "nonsense"], "unknown fault mode 'nonsense'"),
    (["cloud_tcp/main.py", "--fault", "size"], "needs one argument"),
    (["cloud_tcp/main.py", "--fault", "split:3"], "takes no argument"),
    (["cloud_tcp/main.py", "--answer", "0x10"], "expected FUNC:RESULT"),
    (["cloud_tcp/main.py", "--delay", "0x10"], "expected FUNC:MS"),
    (["lan_device.py", "--no-such-option"], "unrecognized arguments"),
    (["lan_device.py", "--device", "ver=2,bogus=1"], "unknown key 'bogus'"),
    (["lan_device.py", "--devices", "2", "--spec", "colour=red"], "unknown key 'colour'"),
    (["lan_device.py", "--sdk-device", "key=5,name=x"], "unknown key 'name'"),
    (["lan_device.py", "--trans-result", "99=1"], "expected TYPE=VALUE"),
    (["lan_device.py", "--device", "ver=two"], "invalid literal"),
    (["stream_server.py", "--no-such-option"], "unrecognized arguments"),
    (["stream_server.py", "--result", "0x99=1"], "unknown func"),
    (["stream_server.py", "--alarm", "no-colon"], "TYPE:TEXT"),
    (["alarm_server.py", "--login-results", "zero"], "numbers separated by commas"),
    (["alarm_server.py", "--push", "bogus"], "invalid choice"),
    (["stats_server.py", "--no-such-option"], "unrecognized arguments"),
    (["stats_server.py", "--ack-kind", "sometimes"], "invalid choice"),
    (["select_peer.py", "--no-such-option"], "unrecognized arguments"),
    (["zvsp_device.py", "--no-such-option"], "unrecognized arguments"),
    (["zvsp_device.py", "--audio-codec", "9"], "invalid choice"),
    (["zvsp_device.py", "--version", "high"], "is not a number"),
    (["zvsp_device.py", "--video", "/nonexistent/clip.h264"], "no such file"),
    (["zvsp_device.py", "--catalog", "/nonexistent/catalog.json"], "no such file"),
    (["zvsp_device.py", "--time-download", "2"], "invalid choice"),
    (["zvsp_device.py", "--alarm", "0x0509,0,1,0,x"], "kind 0x0503"),
    (["zvsp_device.py", "--talk-codec", "7"], "--talk-codec must be"),
    (["zvsp_device.py", "--today-records", "9"], "--today-records must be 0 to 8"),
    (["zvsp_device.py", "--today-records", "2"], "--today-records needs --video"),
    (["zvsp_device.py", "--hostile", "tantrum"], "unknown mode"),
    (["zvsp_device.py", "--hostile", "flood"], "needs kind=K"),
    (["zvsp_device.py", "--hostile", "flood:kind=talk"], "is not one of this peer's"),
    (["zvsp_device.py", "--hostile", "unasked:kind=answer,every=-1"], "must not be negative"),
    (["zvsp_device.py", "--hostile", "split:often"], "unknown key"),
    (["zvsp_device.py", "--hostile", "reconnect"], "needs after=MS"),
    (["zvsp_device.py", "--hostile", "split", "--hostile", "split"], "given twice"),
    (["hzdh_device.py"], "--vendor"),
    (["hzdh_device.py", "--vendor", "2021"], "invalid choice"),
    (["hzdh_device.py", "--vendor", "2020", "--refuse", "0,1"], "A nonzero"),
    (["hzdh_device.py", "--vendor", "2190", "--width", "100"], "multiples of 8"),
    (["hzdh_device.py", "--vendor", "2190", "--talk-echo"], "needs --audio"),
    (["bjhb_device.py", "--digest-value", "00"], "32 hex digits"),
    (["bjhb_device.py", "--alarm", "smoke:1"], "invalid alarm_spec value"),
    (["bjhb_device.py", "--form", "avi"], "invalid choice"),
    (["bjhb_device.py", "--video", "/nonexistent/clip.h264"], "no such file"),
    (["gzjk_device.py", "--no-such-option"], "unrecognized arguments"),
    (["gzjk_device.py", "--format", "MJPEG"], "invalid choice"),
    (["gzjk_device.py", "--video", "/nonexistent/clip.mjpeg"], "no such file"),
    (["gzjk_device.py", "--format", "MJPG", "--start-on-p", "2"], "needs H.264"),
    (["gzjk_device.py", "--rec-part", "0"], "--rec-part 1..255"),
    (["gzjk_device.py", "--loop"], "--loop needs --video"),
    (["gzjk_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["gzjk_device.py", "--hostile", "huge-count:kind=video"], "is not one of this peer's"),
    (["hzdh_device.py", "--vendor", "2020", "--loop"], "--loop needs --video"),
    (["hzdh_device.py", "--vendor", "2020", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["hzdh_device.py", "--vendor", "2020", "--hostile", "flood:kind=video"], "needs --video"),
    (["xm_device.py", "--loop"], "--loop needs --video"),
    (["xm_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["xm_device.py", "--hostile", "huge-count:kind=records"], "is not one of this peer's"),
    (["xm_device.py", "--synthetic", "1000000", "--hostile", "split"], "does not go with"),
    (["xm_device.py", "--hostile", "huge-length:kind=video", "--oversize"], "exclude each other"),
    (["szqh_device.py", "--loop"], "--loop needs --video"),
    (["szqh_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["szqh_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["szqh_device.py", "--hostile", "huge-count:kind=records"], "is not one of this peer's"),
    (["bjhb_device.py", "--loop"], "--loop needs --video"),
    (["bjhb_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["bjhb_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["bjhb_device.py", "--hostile", "huge-count:kind=video"], "is not one of this peer's"),
    (["bjhb_device.py", "--hostile", "unasked:kind=video"], "is not one of this peer's"),
    (["owsp_device.py", "--loop"], "--loop needs --video"),
    (["owsp_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["owsp_device.py", "--hostile", "huge-length:kind=video"], "kind=video needs --video"),
    (["owsp_device.py", "--hostile", "flood:kind=alarm"], "is not one of this peer's"),
    (["alrs_device.py", "--loop"], "--loop needs --video"),
    (["alrs_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["alrs_device.py", "--hostile", "huge-count:kind=video"], "kind=video needs --video"),
    (["alrs_device.py", "--hostile", "huge-count:kind=answer"], "is not one of this peer's"),
    (["gzqh_device.py", "--loop"], "--loop needs --video"),
    (["gzqh_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["gzqh_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["gzqh_device.py", "--hostile", "huge-count:kind=video"], "is not one of this peer's"),
    (["tbqs_device.py", "--loop"], "--loop needs --video"),
    (["tbqs_device.py", "--hostile", "split", "--split", "3"], "exclude each other"),
    (["tbqs_device.py", "--hostile", "flood:kind=video"], "kind=video needs --video"),
    (["tbqs_device.py", "--hostile", "huge-count:kind=video"], "is not one of this peer's"),
    (["szqh_device.py", "--no-such-option"], "unrecognized arguments"),
    (["szqh_device.py", "--fps", "0"], "--fps 1..255"),
    (["szqh_device.py", "--records", "5:4:0:1"], "end > start"),
    (["szqh_device.py", "--cfg-fail", "exit"], "invalid choice"),
    (["szqh_device.py", "--video", "/nonexistent/clip.h264"], "no such file"),
    (["gzqh_device.py", "--start-result", "70000"], "u16 values"),
    (["gzqh_device.py", "--video", "/nonexistent/clip.h264"], "no such file"),
    (["tbqs_device.py", "--user", "u" * 40], "at most 31 bytes"),
    (["tbqs_device.py", "--video", "/nonexistent/clip.h264"], "no such file"),
    (["owsp_device.py", "--password", "p" * 17], "--password 16"),
    (["owsp_device.py", "--fps", "0"], "--fps 1..255"),
    (["alrs_device.py", "--packet-size", "50"], "--packet-size 100..65535"),
    (["alrs_device.py", "--refuse-result", "0"], "nonzero u16"),
    (["des_device.py", "--key", "00"], "takes no arguments"),
    (["p2p_server/main.py", "--no-such-option"], "unrecognized arguments"),
    (["p2p_server/main.py", "--fau", "silent:0x140006"], "unrecognized arguments"),
    (["p2p_server/main.py", "--fault", "nonsense:0x140006"], "MODE one of"),
    (["p2p_server/main.py", "--auth", "localhost:8300"], "not an IPv4 address"),
    (["p2p_server/main.py", "--state", "dev-1"], "is not ID=STATE"),
    (["p2p_server/main.py", "--relay", "localhost:9"], "not an IPv4 address"),
    (["p2p_server/main.py", "--dev-mode", "cam"], "is not ID=STATE"),
    (["p2p_device.py", "--id", "cam"], "required: --server"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--mode", "0x10000"],
     "fit 16 bits"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "x" * 40], "1 to 31 bytes"),
    (["p2p_device.py", "--server", "127.0.0.1", "--id", "cam"], "is not ADDR:PORT"),
    (["relay_server.py", "--answer", "maybe"], "invalid choice"),
    (["relay_server.py", "--bridge", "localhost:7"], "is not ADDR:PORT"),
    (["relay_server.py", "--push", "10,x"], "is not a size"),
    (["p2p_server/main.py", "--extra-ports", "cam=1,2,3,4,5"], "1 to 4 ports"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--rudp-to", "x:1"],
     "is not an IPv4 address"),
    (["relay_server.py", "--answer", "refuse", "--result", "0"], "nonzero --result"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--links", "--rudp-to",
      "127.0.0.1:9"], "--rudp-to hands the links"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--media-part", "1500"],
     "--media-part must be"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--media-size", "320"],
     "is not WxH"),
    (["p2p_device.py", "--server", "127.0.0.1:1", "--id", "cam", "--media", "/dev/null"],
     "access unit delimiter"),
    (["packet_codec.py", "build", "1", "2", "3", "4", "5", "aa", "--coded", "--extra"],
     "unknown arguments"),
]

# The refusals are independent starts: run side by side (a start is mostly
# the interpreter's), reported in the table's order.
with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
    results = list(pool.map(lambda row: run(row[0]), REFUSED))
for (args, want), (rc, err) in zip(REFUSED, results):
    check("refuses " + " ".join(args), rc == 2 and want in err, "status %d, stderr %r" % (rc, err))

rc, err = run(["des_device.py"], "enc 0011 2233\nencrypt 00 11\n")
check("des_device refuses a malformed line", rc == 2 and "line 2" in err, "status %d %r" % (rc, err))

# An exception in a thread ends the process, not just the thread.
rc, err = run(["-c", "import threading, time, peerlib\n"
               "peerlib.fail_loudly()\n"
               "threading.Thread(target=lambda: 1 // 0, name='conn').start()\n"
               "time.sleep(15)\n"])
check("a failing thread ends the peer", rc == peerlib.THREAD_FAILURE_STATUS and
      "ZeroDivisionError" in err and "conn" in err, "status %d %r" % (rc, err))


class Peer:
    """A running peer: its PORT line and later output lines."""

    def __init__(self, args):
        self.p = subprocess.Popen([sys.executable, "-u"] + args, cwd=HERE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline().split()
        if not line or line[0] != "PORT":
            self.stop()
            raise RuntimeError("%s did not start: %r %r" % (args[0], line, self.p.stderr.read()))
        self.ports = [int(x) for x in line[1:]]

    def line(self):
        return self.p.stdout.readline().strip()

    def stop(self):
        self.p.kill()
        self.p.wait()


# The UDP cloud peer: a malformed datagram is logged with its reason; a coded
# server probe is decoded and answered coded.
udp = Peer(["cloud_udp.py", "--port", "0", "--server", "127.0.0.1,group=3,load=4"])
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(WAIT_S)
    dest = ("127.0.0.1", udp.ports[0])
    s.sendto(b"\x01\x02\x03", dest)
    line = udp.line()
    check("cloud_udp logs a short datagram", line.startswith("DROP 3 bytes") and "shorter" in line,
          line)

    def datagram(pkt):
        return struct.pack("<IIIIIHHHH", 0xFFABEFC1, 0, 0, 0, 0, 0, 0, 0, 28 + len(pkt)) + pkt

    broken = bytearray(peerlib.build_packet(0, 0x110101, 1, 1, 0, bytes(9)))
    broken[36:40] = struct.pack("<I", 99)  # body length beyond the packet
    s.sendto(datagram(bytes(broken)), dest)
    line = udp.line()
    check("cloud_udp logs a body length that disagrees", "body length 99" in line, line)

    probe = struct.pack("<IIB", peerlib.ip_to_u32("127.0.0.1"), 777, 0x12)
    s.sendto(datagram(peerlib.build_packet(0, 0x110101, 0x55, 6, 0, probe, coded=True)), dest)
    line = udp.line()
    check("cloud_udp decodes a coded probe", line.startswith("PROBE 127.0.0.1 2 1"), line)
    data, _ = s.recvfrom(2048)
    (_, _, flags), head, body = peerlib.parse_front(data[28:])
    group, load = struct.unpack_from("<HH", body, 18)
    check("cloud_udp answers a coded probe coded", flags & 6 == 2 and head[3] == 0x55 and
          (group, load) == (3, 4), "flags %d head %r body %s" % (flags, head, body.hex()))
finally:
    udp.stop()

# The TCP cloud peer: a bad control command is refused with its reason, a
# packet whose body length disagrees with its size is logged as such.
tcp = Peer(["cloud_tcp/main.py", "--port", "0", "--ctl-port", "0"])
try:
    ctl = socket.create_connection(("127.0.0.1", tcp.ports[1]), timeout=WAIT_S)
    f = ctl.makefile("rwb", buffering=0)
    for cmd, want in [("fault nonsense", "ERR unknown fault mode"), ("silence maybe", "ERR expected"),
                      ("fault size", "ERR fault size needs"), ("fault size 16", "OK")]:
        f.write((cmd + "\n").encode())
        reply = f.readline().decode().strip()
        check("cloud_tcp control %r" % cmd, reply.startswith(want), reply)
    c = socket.create_connection(("127.0.0.1", tcp.ports[0]), timeout=WAIT_S)
    assert tcp.line().startswith("CONN")
    broken = bytearray(peerlib.build_packet(0, 0x10001, 1, 1, 0, b"abcd"))
    broken[36:40] = struct.pack("<I", 3)
    c.sendall(bytes(broken))
    line = tcp.line()
    check("cloud_tcp logs a body length that disagrees",
          line.startswith("FRAMING_ERROR body length 3 disagrees"), line)
finally:
    tcp.stop()

# The LAN device: malformed datagrams are logged with what was wrong.
lan = Peer(["lan_device.py", "--port", "0", "--sdk-port", "0", "--bind", "127.0.0.1"])
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for payload, port, want in [
            (b"\xff" * 5, lan.ports[0], "BAD first-family datagram of 5 bytes"),
            (struct.pack("<IHBBII", 0x1FAC07FF, 40, 10, 0, 0, 0), lan.ports[0],
             "BAD first-family magic 0x1fac07ff, length field 40 for 16 bytes"),
            (struct.pack("<IHBBII", 0x1FAC07FF, 20, 10, 0, 0, 0) + bytes(4), lan.ports[0],
             "BAD search request of 20 bytes"),
            (struct.pack("<IHBBII", 0x12345678, 16, 2, 0, 0, 0), lan.ports[1],
             "BAD second-family magic 0x12345678")]:
        s.sendto(payload, ("127.0.0.1", port))
        line = lan.line()
        check("lan_device logs %r" % want, line.startswith(want), line)
finally:
    lan.stop()

# The HZDH device: an unknown command and a talk frame without its ZLAV
# frame are logged with what was wrong.
dh = Peer(["hzdh_device.py", "--port", "0", "--vendor", "2190"])
try:
    c = socket.create_connection(("127.0.0.1", dh.ports[0]), timeout=WAIT_S)
    c.sendall(bytes([0x77]) + bytes(31))
    line = dh.line()
    check("hzdh_device logs an unknown command", line.startswith("BAD command unknown 0x77"), line)
    c.sendall(bytes([0x1D]) + bytes(3) + struct.pack("<I", 4) + bytes([2]) + bytes(23) + b"abcd")
    line = dh.line()
    check("hzdh_device logs a talk frame without ZLAV", line.startswith("BAD talk no ZLAV frame"), line)
finally:
    dh.stop()

# The Hanbang device: an unknown start of data and a request that carries a
# result are logged with what was wrong.
hb = Peer(["bjhb_device.py", "--port", "0"])
try:
    c = socket.create_connection(("127.0.0.1", hb.ports[0]), timeout=WAIT_S)
    c.sendall(b"SDVR" + struct.pack("<IHHHH", 0, 64, 0, 1, 0))
    line = hb.line()
    check("bjhb_device logs a request with a result", line.startswith("BAD packet request with result 1"), line)
    c.sendall(b"XXXX" + bytes(12))
    line = hb.line()
    while line.startswith("md5 "):
        line = hb.line()
    check("bjhb_device logs an unknown start", line.startswith("BAD packet unknown start 58585858"), line)
finally:
    hb.stop()

# The GZJK device: a preamble that is neither text, and a request with the
# wrong body size, are logged with what was wrong.
jk = Peer(["gzjk_device.py", "--port", "0"])
try:
    c = socket.create_connection(("127.0.0.1", jk.ports[0]), timeout=WAIT_S)
    c.sendall(b"GET / HTTP/1.1\r\n\r\n\r\n")
    line = jk.line()
    check("gzjk_device logs a wrong preamble", line.startswith("BAD preamble not one of the two texts"), line)
    c.close()
    c = socket.create_connection(("127.0.0.1", jk.ports[0]), timeout=WAIT_S)
    c.sendall(b"GET /cgi-bin/video_stream.cgi HTTP/1.1 \r\nHost: 127.0.0.1 Connection: keep-alive  "
              b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n\r\n\r\n")
    line = jk.line()
    check("gzjk_device takes the short preamble", line == "preamble short", line)
    c.sendall(b"JK_O" + struct.pack("<IIIII", 0, 0, 3, 0, 0) + bytes(12) + b"abc")
    line = jk.line()
    check("gzjk_device logs a login with a body", line.startswith("BAD request opcode 0 with a body of 3"), line)
    c.close()
finally:
    jk.stop()

# The SZQH device: a request before the login and a packet without the
# magic are logged with what was wrong.
qh = Peer(["szqh_device.py", "--port", "0"])
try:
    c = socket.create_connection(("127.0.0.1", qh.ports[0]), timeout=WAIT_S)
    line = qh.line()
    check("szqh_device greets", line.startswith("greeting type=1"), line)
    c.sendall(struct.pack("<IIIIII", 0x41414141, 16, 0x1201, 0, 10, 0))
    line = qh.line()
    check("szqh_device logs a request before the login", line.startswith("BAD request 0x1201 before the login"), line)
    c.sendall(struct.pack("<II", 0x42424242, 0))
    line = qh.line()
    check("szqh_device logs a bad magic", line.startswith("BAD packet magic 0x42424242"), line)
finally:
    qh.stop()

# The GZQH, TBQS, OWSP and ALRS devices: a packet they cannot read is
# logged with what was wrong.
for script, data, want in [
        ("gzqh_device.py", b"XXXX" + bytes(19), "BAD packet unknown start 58585858"),
        ("tbqs_device.py", struct.pack("<IIIHHHHIIIiI", 0xFFFFFFFF, 41, 0, 0, 0, 0x0100, 0, 0x60001, 0, 0, 0, 0),
         "BAD packet front flag 0xffffffff total 41 body 0"),
        ("owsp_device.py", struct.pack(">I", 4) + struct.pack("<I", 2), "BAD packet length 8 word 2"),
        ("alrs_device.py", struct.pack("<HHHHII", 0, 0, 77, 0, 0, 0), "BAD command unknown type 77")]:
    peer = Peer([script, "--port", "0"])
    try:
        c = socket.create_connection(("127.0.0.1", peer.ports[0]), timeout=WAIT_S)
        c.sendall(data)
        line = peer.line()
        while line == "conn":
            line = peer.line()
        check("%s logs a bad packet" % script, line.startswith(want), line)
        c.close()
    finally:
        peer.stop()

# The peer-to-peer server: malformed plain and reliable-UDP datagrams are
# logged with what was wrong; a sound check is answered with the address it
# came from and the same transaction.
p2p = Peer(["p2p_server/main.py", "--port", "0", "--ctl-port", "0"])
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(WAIT_S)
    s.bind(("127.0.0.1", 0))
    rudp_head = bytearray(struct.pack("<IIIIIHHHH", 0xFFABEFC1, 0, 7, 0, 0, 0x4100, 0, 0, 28))
    for payload, want in [
            (struct.pack("<IIIIIHHHH", 0xFFABEFC1, 0, 0, 0, 0, 0, 0, 0, 31) + b"abc",
             "DROP 31 bytes"),
            (bytes(rudp_head), "DROP 28 bytes"),  # checksum 0 is wrong for this head
            (bytes(10), "DROP 10 bytes")]:
        s.sendto(payload, ("127.0.0.1", p2p.ports[0]))
        line = p2p.line()
        check("p2p_server logs %r" % want, line.startswith(want), line)
    check_pkt = peerlib.build_packet(0, 0x140006, 0x4242, 0, 0, peerlib.fixed("flag", 32) + bytes(20))
    s.sendto(struct.pack("<IIIIIHHHH", 0xFFABEFC1, 0, 0, 0, 0, 0, 0, 0, 28 + len(check_pkt)) +
             check_pkt, ("127.0.0.1", p2p.ports[0]))
    line = p2p.line()
    check("p2p_server sees the check", line.startswith("CHECK 16962 FROM 127.0.0.1:"), line)
    answer, _ = s.recvfrom(2048)
    _, head, body = peerlib.parse_front(answer[28:])
    check("p2p_server answers the check", head[1] == 1 and head[3] == 0x4242 and
          peerlib.ctext(body[32:48]) == "127.0.0.1" and
          struct.unpack_from("<H", body, 48)[0] == s.getsockname()[1], repr(answer))
finally:
    p2p.stop()

# The relay's UDP port: a reliable-UDP datagram with a bad checksum, and one
# for no connection, are logged with what was wrong; a SYN is answered.
relay = Peer(["relay_server.py", "--port", "0"])
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(WAIT_S)
    s.bind(("127.0.0.1", 0))
    dest = ("127.0.0.1", relay.ports[1])

    def rudp_dgram(dest_id, src_id, flags, fix=0):
        h = bytearray(struct.pack("<IIIIIHHHH", 0xFFABEFC1, dest_id, src_id, 0, 0, flags, 0, 0, 28))
        acc = sum(h[i] | (h[i + 1] << 8) for i in range(0, 28, 2))
        while acc >> 16:
            acc = (acc & 0xFFFF) + (acc >> 16)
        struct.pack_into("<H", h, 24, ((~acc & 0xFFFF) + fix) & 0xFFFF)
        return bytes(h)

    for payload, want in [(rudp_dgram(0, 7, 0x4100, fix=1), "BAD RUDP checksum"),
                          (rudp_dgram(0, 7, 0x0900), "BAD RUDP flags 0x0900 without a connection")]:
        s.sendto(payload, dest)
        line = relay.line()
        check("relay_server logs %r" % want, line.startswith(want), line)
    s.sendto(rudp_dgram(0, 7, 0x4100), dest)
    line = relay.line()
    answer, _ = s.recvfrom(2048)
    check("relay_server opens a reliable-UDP connection", line.startswith("RUDP_SYN") and
          struct.unpack_from("<IIIIIH", answer)[1:2] == (7,) and
          struct.unpack_from("<H", answer, 20)[0] == 0x4900, "%s %r" % (line, answer))
finally:
    relay.stop()

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
