#!/usr/bin/env python3
"""Loopback peer for the select-engine tests (Python 3 standard library only).

Server mode (default) opens, all on 127.0.0.1 with ports chosen by the system:
  echo   TCP: every byte received is sent back on the same connection.
  udp    UDP: every datagram is sent back to its source; with --log-udp each
         one is also reported as a line "UDP <length>".
  burst  TCP: on accept, sends --burst-bytes bytes (byte i is i % 251) and
         closes the connection.
  sink   TCP: accepts and reads nothing until the process receives SIGUSR1;
         then reads each connection to its end and prints "SINK <bytes>".
and prints "PORT <echo> <udp> <burst> <sink>" once all of them listen.

Client mode (--mode client) connects --clients TCP clients to --target, each
sending --bytes bytes of its own pattern and checking that the same bytes come
back, and sends --udp-count datagrams to --udp-target, checking each echo. It
prints "PORT 0" when it starts and at the end "CLIENTS OK <n> UDP <m>" or
"CLIENTS FAIL <reason>".
"""

import os
import selectors
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

HOST = "127.0.0.1"


def pattern(seed, n):
    return bytes((seed * 7 + i) % 253 for i in range(n))


def server(args):
    sel = selectors.DefaultSelector()
    go = {"sink": False}

    def on_usr1(_sig, _frame):
        go["sink"] = True

    signal.signal(signal.SIGUSR1, on_usr1)

    def listener():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((HOST, 0))
        s.listen(128)
        s.setblocking(False)
        return s

    echo = listener()
    burst = listener()
    sink = listener()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    udp.bind((HOST, args.port))
    udp.setblocking(False)
    sel.register(echo, selectors.EVENT_READ, "echo-listen")
    sel.register(burst, selectors.EVENT_READ, "burst-listen")
    sel.register(sink, selectors.EVENT_READ, "sink-listen")
    sel.register(udp, selectors.EVENT_READ, "udp")
    print("PORT %d %d %d %d" % (echo.getsockname()[1], udp.getsockname()[1],
                                burst.getsockname()[1], sink.getsockname()[1]), flush=True)

    pending = {}     # echo connection -> bytes still to send back
    sinks = {}       # sink connection -> bytes read (None while held)
    burst_data = bytes(i % 251 for i in range(args.burst_bytes))

    def want(conn):
        ev = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending[conn] else 0)
        sel.modify(conn, ev, "echo")

    while True:
        if go["sink"]:
            for c, n in list(sinks.items()):
                if n is None:
                    sinks[c] = 0
                    sel.register(c, selectors.EVENT_READ, "sink")
        for key, mask in sel.select(timeout=0.05):
            kind, sock = key.data, key.fileobj
            if kind == "echo-listen":
                try:
                    c, _ = sock.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False)
                pending[c] = b""
                sel.register(c, selectors.EVENT_READ, "echo")
            elif kind == "burst-listen":
                try:
                    c, _ = sock.accept()
                except BlockingIOError:
                    continue
                c.setblocking(True)
                c.sendall(burst_data)
                c.close()
            elif kind == "sink-listen":
                try:
                    c, _ = sock.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False)
                sinks[c] = None
            elif kind == "sink":
                try:
                    data = sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    data = b""
                if data:
                    sinks[sock] += len(data)
                else:
                    print("SINK %d" % sinks.pop(sock), flush=True)
                    sel.unregister(sock)
                    sock.close()
            elif kind == "udp":
                while True:
                    try:
                        data, src = sock.recvfrom(65536)
                    except (BlockingIOError, ConnectionError):
                        break
                    if args.log_udp:
                        print("UDP %d" % len(data), flush=True)
                    try:
                        sock.sendto(data, src)
                    except OSError:
                        pass
            elif kind == "echo":
                if mask & selectors.EVENT_READ:
                    try:
                        data = sock.recv(1 << 16)
                    except BlockingIOError:
                        data = None
                    except ConnectionError:
                        data = b""
                    if data == b"":
                        sel.unregister(sock)
                        pending.pop(sock, None)
                        sock.close()
                        continue
                    if data:
                        pending[sock] += data
                if pending[sock]:
                    try:
                        n = sock.send(pending[sock])
                        pending[sock] = pending[sock][n:]
                    except BlockingIOError:
                        pass
                    except ConnectionError:
                        pending[sock] = b""
                want(sock)


def client(args):
    print("PORT 0", flush=True)
    sel = selectors.DefaultSelector()
    conns = {}
    for i in range(args.clients):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex((HOST, args.target))
        data = pattern(i, args.bytes)
        conns[c] = {"out": data, "want": data, "got": b""}
        sel.register(c, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setblocking(False)
    udp_sent = {}
    udp_ok = 0
    if args.udp_target:
        for j in range(args.udp_count):
            d = pattern(1000 + j, 1 + (j * 97) % 1400)
            udp_sent[d] = udp_sent.get(d, 0) + 1
            udp.sendto(d, (HOST, args.udp_target))
            time.sleep(0.001)
        sel.register(udp, selectors.EVENT_READ, "udp")
    done = 0
    deadline = time.time() + args.timeout
    while (done < args.clients or udp_ok < args.udp_count) and time.time() < deadline:
        for key, mask in sel.select(timeout=0.1):
            if key.data == "udp":
                while True:
                    try:
                        d, _ = udp.recvfrom(65536)
                    except (BlockingIOError, ConnectionError):
                        break
                    if udp_sent.get(d, 0) > 0:
                        udp_sent[d] -= 1
                        udp_ok += 1
                continue
            c = key.fileobj
            st = conns[c]
            if mask & selectors.EVENT_WRITE and st["out"]:
                try:
                    n = c.send(st["out"])
                    st["out"] = st["out"][n:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as e:
                    print("CLIENTS FAIL send %d: %s" % (key.data, e), flush=True)
                    return 1
            if mask & selectors.EVENT_READ:
                try:
                    d = c.recv(1 << 16)
                except BlockingIOError:
                    d = None
                except OSError as e:
                    print("CLIENTS FAIL recv %d: %s" % (key.data, e), flush=True)
                    return 1
                if d == b"":
                    print("CLIENTS FAIL closed %d" % key.data, flush=True)
                    return 1
                if d:
                    st["got"] += d
                    if not st["want"].startswith(st["got"]):
                        print("CLIENTS FAIL data %d" % key.data, flush=True)
                        return 1
                    if len(st["got"]) == len(st["want"]):
                        done += 1
                        sel.unregister(c)
                        c.close()
                        continue
            if not st["out"]:
                sel.modify(c, selectors.EVENT_READ, key.data)
    if done < args.clients or udp_ok < args.udp_count:
        print("CLIENTS FAIL timeout tcp %d udp %d" % (done, udp_ok), flush=True)
        return 1
    print("CLIENTS OK %d UDP %d" % (done, udp_ok), flush=True)
    return 0


def main():
    p = peerlib.parser()
    p.add_argument("--port", type=int, default=0, help="UDP port in server mode")
    p.add_argument("--mode", choices=["server", "client"], default="server")
    p.add_argument("--log-udp", action="store_true")
    p.add_argument("--burst-bytes", type=int, default=100000)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--target", type=int, default=0)
    p.add_argument("--udp-target", type=int, default=0)
    p.add_argument("--udp-count", type=int, default=0)
    p.add_argument("--bytes", type=int, default=20000)
    p.add_argument("--timeout", type=float, default=30.0)
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.mode == "client":
        sys.exit(client(args))
    server(args)


if __name__ == "__main__":
    main()
