"""A cloud TCP server: accepts clients, frames their packets, echoes
heartbeats, sends its own, answers requests through handlers registered per
function id, pushes packets, and injects faults on request.

Every event is printed as one line on standard output (CONN, CLOSED, REQ,
HB_REQ, HB_RESP, FRAMING_ERROR with what was wrong), so a test can wait for
it. A line-based control port drives the server at run time (see
README.md); a malformed command is answered "ERR <reason>". An exception in
a connection thread ends the peer (peerlib.fail_loudly).
"""
import socket
import threading
import time

import framing
from framing import HEARTBEAT, REQUEST, Packet

ECHO_FUNC = 0x00010001  # answers with the request's body
# Faults of the next answer: mode -> whether it takes an argument.
FAULT_MODES = {"bad_magic": False, "size": True, "huge": False, "split": False,
               "coalesce": None, "close_mid": False, "hb_first": False}


def check_fault(args):
    """Refuses an unknown fault mode or a missing / extra argument
    (ValueError with the reason)."""
    if not args or args[0] not in FAULT_MODES:
        raise ValueError("unknown fault mode %r (known: %s)"
                         % (args[0] if args else "", ", ".join(sorted(FAULT_MODES))))
    takes = FAULT_MODES[args[0]]
    if takes is True and len(args) != 2:
        raise ValueError("fault %s needs one argument" % args[0])
    if takes is False and len(args) != 1:
        raise ValueError("fault %s takes no argument" % args[0])
    if takes is None and len(args) > 2:
        raise ValueError("fault %s takes at most one argument" % args[0])
    for a in args[1:]:
        int(a, 0)


def log(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


class Connection:
    def __init__(self, server, sock, peer):
        self.server = server
        self.sock = sock
        self.peer = peer
        self.send_lock = threading.Lock()
        self.alive = True

    def send_raw(self, data):
        with self.send_lock:
            if not self.alive:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                self.alive = False
                return False

    def send_packet(self, pkt):
        return self.send_raw(pkt.to_bytes())

    def close(self):
        self.alive = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class CloudTcpServer:
    def __init__(self, host="127.0.0.1", port=0, heartbeat_period=0, coded_answers=False):
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((host, port))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.heartbeat_period = heartbeat_period
        self.coded_answers = coded_answers
        self.handlers = {ECHO_FUNC: lambda conn, pkt: (0, pkt.body)}
        self.delays = {}  # func -> seconds
        self.conns = []
        self.lock = threading.Lock()
        self.fault = None  # (mode, arg) applied to the next answer
        self.silence = False
        self.reading = threading.Event()  # cleared: stop reading (the client's sends pile up)
        self.reading.set()
        self.coalesce_left = 0
        self.coalesce_buf = b""
        self.stats = {"requests": 0, "hb_req": 0, "hb_resp": 0, "framing_errors": 0}

    # ---- handlers
    def register(self, func_id, handler):
        """handler(conn, pkt) returns None (no answer), (result, body) or a
        list of Packets to send."""
        self.handlers[func_id] = handler

    def script_answer(self, func_id, result, body):
        self.handlers[func_id] = lambda conn, pkt: (result, body)

    def script_silent(self, func_id):
        self.handlers[func_id] = lambda conn, pkt: None

    # ---- running
    def serve_forever(self):
        threading.Thread(target=self._heartbeats, daemon=True).start()
        while True:
            try:
                sock, peer = self.lsock.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock, peer)
            with self.lock:
                self.conns.append(conn)
            log("CONN", "%s:%d" % peer)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        framer = framing.StreamFramer()
        try:
            while conn.alive:
                self.reading.wait()
                data = conn.sock.recv(65536)
                if not data:
                    break
                try:
                    packets = framer.feed(data)
                except framing.FramingError as e:
                    self.stats["framing_errors"] += 1
                    log("FRAMING_ERROR", e, "FROM %s:%d" % conn.peer)
                    break
                for pkt in packets:
                    self._on_packet(conn, pkt)
        except OSError:
            pass
        with self.lock:
            if conn in self.conns:
                self.conns.remove(conn)
        conn.close()
        log("CLOSED", "%s:%d" % conn.peer)

    def _on_packet(self, conn, pkt):
        if pkt.func_id == HEARTBEAT:
            if pkt.ptype == REQUEST:
                self.stats["hb_req"] += 1
                log("HB_REQ", "coded=%d" % int(pkt.coded))
                if not self.silence:
                    conn.send_packet(pkt.answer())
            else:
                self.stats["hb_resp"] += 1
                log("HB_RESP", "coded=%d" % int(pkt.coded), "type=%d" % pkt.ptype)
            return
        self.stats["requests"] += 1
        log("REQ", "func=0x%x" % pkt.func_id, "trans=0x%08x" % pkt.trans_id,
            "serial=%d" % pkt.serial, "type=%d" % pkt.ptype, "len=%d" % len(pkt.body))
        handler = self.handlers.get(pkt.func_id)
        if handler is None or self.silence:
            return
        out = handler(conn, pkt)
        if out is None:
            return
        if isinstance(out, tuple):
            out = [pkt.answer(out[0], out[1], self.coded_answers or pkt.coded)]
        delay = self.delays.get(pkt.func_id, 0)
        if delay:
            threading.Timer(delay, self._send_answers, args=(conn, out)).start()
        else:
            self._send_answers(conn, out)

    def _send_answers(self, conn, packets):
        for pkt in packets:
            self._send_with_fault(conn, pkt.to_bytes())

    def _send_with_fault(self, conn, raw):
        with self.lock:
            fault, self.fault = self.fault, None
            if fault is None and self.coalesce_left > 0:
                self.coalesce_buf += raw
                self.coalesce_left -= 1
                if self.coalesce_left > 0:
                    return
                raw, self.coalesce_buf = self.coalesce_buf, b""
                fault = ("plain", None)
        mode = fault[0] if fault else "plain"
        arg = fault[1] if fault else None
        if mode == "plain":
            conn.send_raw(raw)
        elif mode == "bad_magic":
            conn.send_raw(framing.with_flag(raw, 0x12345678))
        elif mode == "size":
            conn.send_raw(framing.with_size(raw, int(arg)))
        elif mode == "huge":
            # Claims far more than a receiver buffers, then keeps sending.
            conn.send_raw(framing.with_size(raw, 0x7FFFFFF0))
            filler = bytes(1 << 20)
            for _ in range(22):
                if not conn.send_raw(filler):
                    break
        elif mode == "split":
            # The net head itself is cut, then the rest comes in two pieces.
            pieces = [raw[:7], raw[7:27], raw[27:]]
            for p in pieces:
                if p:
                    conn.send_raw(p)
                    time.sleep(0.05)
        elif mode == "close_mid":
            conn.send_raw(raw[: max(1, len(raw) // 2)])
            time.sleep(0.05)
            conn.close()
        elif mode == "hb_first":
            conn.send_raw(framing.heartbeat_request().to_bytes() + raw)
        else:
            raise AssertionError("fault mode %r passed the check" % mode)

    def _heartbeats(self):
        if self.heartbeat_period <= 0:
            return
        while True:
            time.sleep(self.heartbeat_period)
            if not self.silence:
                self.broadcast(framing.heartbeat_request().to_bytes())

    # ---- control
    def broadcast(self, raw):
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            c.send_raw(raw)
        return len(conns)

    def close_all(self):
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            c.close()

    def control(self, line):
        """Runs one control command; returns the reply line."""
        words = line.split()
        if not words:
            return "ERR empty"
        cmd, args = words[0], words[1:]
        num = lambda s: int(s, 0)  # noqa: E731
        if cmd == "answer":
            body = bytes.fromhex(args[2]) if len(args) > 2 and args[2] != "-" else b""
            self.script_answer(num(args[0]), num(args[1]), body)
        elif cmd == "silent":
            self.script_silent(num(args[0]))
        elif cmd == "delay":
            self.delays[num(args[0])] = num(args[1]) / 1000.0
        elif cmd == "fault":
            check_fault(args)
            with self.lock:
                if args[0] == "coalesce":
                    self.coalesce_left = num(args[1]) if len(args) > 1 else 2
                else:
                    self.fault = (args[0], args[1] if len(args) > 1 else None)
        elif cmd == "silence":
            self.silence = on_off(args)
        elif cmd == "stall":
            if on_off(args):
                self.reading.clear()
            else:
                self.reading.set()
        elif cmd == "push":
            ptype, func, trans, serial, result = (num(a) for a in args[:5])
            body = bytes.fromhex(args[5]) if len(args) > 5 and args[5] != "-" else b""
            coded = len(args) > 6 and args[6] == "coded"
            return "OK %d" % self.broadcast(Packet(ptype, func, trans, serial, result, body,
                                                   coded).to_bytes())
        elif cmd == "raw":
            return "OK %d" % self.broadcast(bytes.fromhex(args[0]))
        elif cmd == "heartbeat":
            coded = bool(args) and args[0] == "coded"
            return "OK %d" % self.broadcast(framing.heartbeat_request(coded).to_bytes())
        elif cmd == "close":
            self.close_all()
        elif cmd == "stats":
            with self.lock:
                n = len(self.conns)
            return "OK conns=%d requests=%d hb_req=%d hb_resp=%d framing_errors=%d" % (
                n, self.stats["requests"], self.stats["hb_req"], self.stats["hb_resp"],
                self.stats["framing_errors"])
        else:
            return "ERR unknown command"
        return "OK"


def on_off(args):
    if len(args) != 1 or args[0] not in ("on", "off"):
        raise ValueError("expected on or off")
    return args[0] == "on"


def serve_control(server, port=0, host="127.0.0.1"):
    """Starts the control listener; returns its port."""
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(4)

    def client(sock):
        f = sock.makefile("rwb", buffering=0)
        for raw in f:
            try:
                reply = server.control(raw.decode().strip())
            except (ValueError, IndexError) as e:
                reply = "ERR %s" % e
            try:
                f.write((reply + "\n").encode())
            except OSError:
                break
        sock.close()

    def accept():
        while True:
            s, _ = ls.accept()
            threading.Thread(target=client, args=(s,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return ls.getsockname()[1]
