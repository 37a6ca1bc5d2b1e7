"""The account-server simulator: a TCP server of the 40-byte packet front
that answers the monitor client's calls, echoes transactions, keeps
heartbeats both ways, pushes messages, keeps a user database with a device
tree per user (issuing node and device ids), and injects faults.

Every event is one line on standard output (CONN, CLOSED, REQ, HB_REQ,
HB_RESP, PUSH, FAULT, BAD_INPUT, FRAMING_ERROR), so a test can wait for it.
"""
import json
import os
import random
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cloud_tcp"))
sys.path.insert(0, HERE)
import framing  # noqa: E402
import records  # noqa: E402
import tree_calls  # noqa: E402
import account_calls  # noqa: E402
import alarm_calls  # noqa: E402
import cloud_extras  # noqa: E402
from framing import HEARTBEAT, REQUEST, RESPONSE, Packet  # noqa: E402

import login  # noqa: E402

ECHO_FUNC = 0x00010001  # answers with the request's body


def log(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


# ---------------------------------------------------------------- users and trees
class Node:
    __slots__ = ("node_id", "parent", "node_type", "name", "dev_id", "vendor", "conn_mode",
                 "conn_param", "channels")

    def __init__(self, node_id, parent, node_type, name, dev_id="", vendor=0, conn_mode=0,
                 conn_param="", channels=0):
        self.node_id = node_id
        self.parent = parent
        self.node_type = node_type  # 0 folder, 1 DVR, 2 camera, 3 IPC
        self.name = name
        self.dev_id = dev_id
        self.vendor = vendor
        self.conn_mode = conn_mode
        self.conn_param = conn_param
        self.channels = channels

    def to_json(self):
        return {k: getattr(self, k) for k in self.__slots__}


class UserTree:
    """One user's device tree; node ids and device ids are issued here."""

    def __init__(self, user_id):
        self.user_id = user_id
        self.nodes = {}
        self.next_node = 1
        self.next_dev = 1

    def add_node(self, parent, node_type, name, **kw):
        if parent and parent not in self.nodes:
            raise ValueError("parent %d not in the tree" % parent)
        node_id = self.next_node
        self.next_node += 1
        dev_id = kw.pop("dev_id", "")
        if node_type in (1, 3) and not dev_id:
            dev_id = "SIM%06d" % self.next_dev
            self.next_dev += 1
        self.nodes[node_id] = Node(node_id, parent, node_type, name, dev_id, **kw)
        return self.nodes[node_id]

    def delete(self, node_id):
        """Removes the node and its subtree (iteratively); the removed ids."""
        if node_id not in self.nodes:
            return []
        gone, todo = [], [node_id]
        while todo:
            n = todo.pop()
            gone.append(n)
            todo.extend(k for k, v in self.nodes.items() if v.parent == n and k not in gone)
        for n in gone:
            self.nodes.pop(n, None)
        return gone


class UserDb:
    def __init__(self):
        # user id -> {"password": ..., "email": ..., "tree": UserTree}
        self.users = {}
        self.lock = threading.Lock()

    def add_user(self, user_id, password, email=None):
        """A new account; its registered e-mail is <user>@example.com unless given."""
        with self.lock:
            if user_id in self.users:
                raise ValueError("user %s exists" % user_id)
            self.users[user_id] = {"password": password, "tree": UserTree(user_id),
                                   "email": email if email is not None else
                                   "%s@example.com" % user_id}
            return self.users[user_id]["tree"]

    def tree(self, user_id):
        with self.lock:
            u = self.users.get(user_id)
            return u["tree"] if u else None


def load_demo(db, zvsp=None):
    """The demo account: a shop folder with a 4-channel DVR and an IPC.

    zvsp (host, port, user, password): the DVR's channels and the IPC are
    cameras of that ZVSP device, reached by address, so their video plays."""
    tree = db.add_user("demo", "demo1234")
    if zvsp is not None:
        host, port, user, pwd = zvsp
        shop = tree.add_node(0, 0, "Shop")
        dvr = tree.add_node(shop.node_id, 1, "Front DVR", vendor=1009, conn_mode=0, channels=4,
                            conn_param=login.conn_text(1009, "", host, port, user, pwd, 0))
        for ch in range(1, 5):
            dev = "%s-%d" % (dvr.dev_id, ch)
            tree.add_node(dvr.node_id, 2, "Camera %d" % ch, dev_id=dev, vendor=1009, conn_mode=0,
                          conn_param=login.conn_text(1009, "", host, port, user, pwd, ch - 1))
        tree.add_node(shop.node_id, 3, "Door IPC", vendor=1009, conn_mode=0,
                      conn_param=login.conn_text(1009, "", host, port, user, pwd, 0))
        return tree
    shop = tree.add_node(0, 0, "Shop")
    dvr = tree.add_node(shop.node_id, 1, "Front DVR", vendor=1009, conn_mode=2, channels=4)
    for ch in range(1, 5):
        tree.add_node(dvr.node_id, 2, "Camera %d" % ch, dev_id=dvr.dev_id, vendor=1009)
    tree.add_node(shop.node_id, 3, "Door IPC", vendor=2060, conn_mode=0)
    return tree


# ---------------------------------------------------------------- connections
class Connection:
    def __init__(self, sock, peer):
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

    def close(self):
        self.alive = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


FAULT_MODES = ("result", "silent", "close", "garbage", "short", "long", "count", "closeafter")


class AccountServer:
    def __init__(self, host="127.0.0.1", port=8300, heartbeat_period=0, coded=False):
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((host, port))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.heartbeat_period = heartbeat_period
        self.coded = coded
        self.db = UserDb()
        self.conns = []
        self.lock = threading.Lock()
        self.delays = {}  # func -> seconds
        self.faults = {}  # func -> (mode, arg)
        self.answers = {}  # func -> (result, body)
        self.config_table = [records.config_entry(50, "CamReqTmo", 0, 20000)]
        self.stats = {"requests": 0, "hb_req": 0, "hb_resp": 0, "pushes": 0}
        self.login = login.LoginService(self, log)

    # ---- running
    def serve_forever(self):
        threading.Thread(target=self._heartbeats, daemon=True).start()
        while True:
            try:
                sock, peer = self.lsock.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock, peer)
            with self.lock:
                self.conns.append(conn)
            log("CONN", "%s:%d" % peer)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        framer = framing.StreamFramer()
        try:
            while conn.alive:
                data = conn.sock.recv(65536)
                if not data:
                    break
                try:
                    packets = framer.feed(data)
                except framing.FramingError as e:
                    log("FRAMING_ERROR", e)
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
                conn.send_raw(pkt.answer(coded=self.coded or pkt.coded).to_bytes())
            else:
                self.stats["hb_resp"] += 1
                log("HB_RESP", "coded=%d" % int(pkt.coded))
            return
        if pkt.ptype != REQUEST:
            log("BAD_INPUT", "packet type %d for func 0x%x" % (pkt.ptype, pkt.func_id))
            return
        self.stats["requests"] += 1
        log("REQ", "func=0x%x" % pkt.func_id, "trans=0x%08x" % pkt.trans_id,
            "serial=%d" % pkt.serial, "len=%d" % len(pkt.body), "coded=%d" % int(pkt.coded))
        fault = self.faults.get(pkt.func_id)
        if fault and fault[0] == "silent":
            log("FAULT", "silent func=0x%x" % pkt.func_id)
            return
        if fault and fault[0] == "close":
            log("FAULT", "close func=0x%x" % pkt.func_id)
            conn.close()
            return
        if pkt.func_id in login.HANDLED and pkt.func_id not in self.answers:
            result, body = self.login.handle(conn, pkt)
        else:
            result, body = (tree_calls.handle(self, conn, pkt, log) or
                            account_calls.handle(self, conn, pkt, log) or alarm_calls.handle(self, pkt, log)
                            or cloud_extras.handle(self, pkt, log) or self._handle(pkt))
        if result is None:
            return
        if fault:
            mode, arg = fault
            log("FAULT", "%s func=0x%x" % (mode, pkt.func_id))
            if mode == "result":
                result, body = int(arg, 0), b""
            elif mode == "short":
                body = body[: max(0, len(body) // 2)]
            elif mode == "long":
                body = body + bytes(int(arg, 0) if arg else 16)
            elif mode == "count" and len(body) >= 4:
                body = struct.pack("<I", int(arg, 0) if arg else 1000) + body[4:]
        raw = pkt.answer(result, body, self.coded or pkt.coded).to_bytes()
        if fault and fault[0] == "garbage":
            raw = bytes(random.getrandbits(8) for _ in range(len(raw)))
        delay = self.delays.get(pkt.func_id, 0)
        if delay:
            threading.Timer(delay, conn.send_raw, args=(raw,)).start()
        else:
            conn.send_raw(raw)
        if fault and fault[0] == "closeafter":
            conn.close()

    def _handle(self, pkt):
        """(result, body) of a request; (None, None) for no answer."""
        if pkt.func_id in self.answers:
            return self.answers[pkt.func_id]
        if pkt.func_id == ECHO_FUNC:
            return 0, pkt.body
        if pkt.func_id == records.GET_CLIENT_CONFIG:
            if len(pkt.body) != 4:
                log("BAD_INPUT", "config table request of %d bytes" % len(pkt.body))
                return 13, b""
            return 0, struct.pack("<I", len(self.config_table)) + b"".join(self.config_table)
        log("BAD_INPUT", "unhandled func 0x%x" % pkt.func_id)
        return 12, b""

    def _heartbeats(self):
        if self.heartbeat_period <= 0:
            return
        while True:
            time.sleep(self.heartbeat_period)
            self.broadcast(framing.heartbeat_request(self.coded).to_bytes())

    # ---- control
    def broadcast(self, raw):
        with self.lock:
            conns = list(self.conns)
        n = 0
        for c in conns:
            n += 1 if c.send_raw(raw) else 0
        return n

    def push(self, kind, fields, body_override=None):
        """Sends the push to every client; returns (clients, expected record hex)."""
        func = records.PUSH_IDS[kind]
        body = records.BODIES[kind](fields) if body_override is None else body_override
        n = self.broadcast(Packet(REQUEST, func, 0, 0, 0, body, self.coded).to_bytes())
        self.stats["pushes"] += 1
        log("PUSH", kind, "func=0x%x" % func, "len=%d" % len(body), "clients=%d" % n)
        return n, records.push_record(kind, fields).hex()

    def control(self, line):
        words = line.split(None, 2)
        if not words:
            return "ERR empty"
        cmd = words[0]
        num = lambda s: int(s, 0)  # noqa: E731
        if cmd == "push":
            kind = words[1]
            fields = json.loads(words[2]) if len(words) > 2 else {}
            if kind not in records.PUSH_IDS:
                return "ERR unknown push kind"
            n, rec = self.push(kind, fields)
            return "OK %d %s" % (n, rec)
        if cmd == "pushraw":
            args = line.split()
            body = bytes.fromhex(args[2]) if len(args) > 2 and args[2] != "-" else b""
            n = self.broadcast(Packet(REQUEST, num(args[1]), 0, 0, 0, body, self.coded).to_bytes())
            log("PUSH", "raw", "func=0x%x" % num(args[1]), "len=%d" % len(body), "clients=%d" % n)
            return "OK %d" % n
        if cmd == "rawbytes":
            return "OK %d" % self.broadcast(bytes.fromhex(words[1]))
        if cmd == "fault":
            args = line.split()
            mode, func = args[1], num(args[2])
            if mode not in FAULT_MODES:
                return "ERR unknown fault"
            self.faults[func] = (mode, args[3] if len(args) > 3 else None)
            return "OK"
        if cmd == "clearfaults":
            self.faults.clear()
            self.delays.clear()
            return "OK"
        if cmd == "delay":
            args = line.split()
            self.delays[num(args[1])] = num(args[2]) / 1000.0
            return "OK"
        if cmd == "answer":
            args = line.split()
            body = bytes.fromhex(args[3]) if len(args) > 3 and args[3] != "-" else b""
            self.answers[num(args[1])] = (num(args[2]), body)
            return "OK"
        if cmd == "heartbeat":
            return "OK %d" % self.broadcast(framing.heartbeat_request(self.coded).to_bytes())
        if cmd == "close":
            with self.lock:
                conns = list(self.conns)
            for c in conns:
                c.close()
            return "OK"
        if cmd == "adduser":
            args = line.split()
            self.db.add_user(args[1], args[2])
            return "OK"
        if cmd == "addnode":
            # addnode USER PARENT TYPE NAME
            args = line.split(None, 4)
            tree = self.db.tree(args[1])
            if tree is None:
                return "ERR no user"
            node = tree.add_node(num(args[2]), num(args[3]), args[4])
            return "OK %d %s" % (node.node_id, node.dev_id or "-")
        if cmd == "setpassword":
            args = line.split(None, 2)
            with self.db.lock:
                if args[1] not in self.db.users:
                    return "ERR no user"
                self.db.users[args[1]]["password"] = args[2] if len(args) > 2 else ""
            return "OK"
        if cmd == "elsewhere":
            # elsewhere USER ADDR: the user is served by the account server at ADDR
            args = line.split()
            self.login.elsewhere[args[1]] = args[2]
            return "OK"
        if cmd == "popedom":
            # popedom USER N: the login answer carries N popedom bytes
            args = line.split()
            n = num(args[2])
            if not 0 <= n <= 1000:
                return "ERR popedom count out of range"
            self.login.popedoms[args[1]] = [(i % 200) + 1 for i in range(n)]
            return "OK"
        if cmd == "adddev":
            # adddev USER PARENT TYPE VENDOR MODE DEVID CONNTEXT NAME
            args = line.split(None, 8)
            tree = self.db.tree(args[1])
            if tree is None:
                return "ERR no user"
            if num(args[3]) not in (0, 1, 2, 3) or num(args[5]) not in (0, 1, 2, 3):
                return "ERR bad node type or connection mode"
            node = tree.add_node(num(args[2]), num(args[3]), args[8], dev_id=args[6],
                                 vendor=num(args[4]), conn_mode=num(args[5]),
                                 conn_param="" if args[7] == "-" else args[7])
            return "OK %d %s" % (node.node_id, node.dev_id or "-")
        if cmd == "bulk":
            # bulk USER N: N folders' worth of cloud devices for benchmarks
            args = line.split()
            tree = self.db.tree(args[1])
            if tree is None:
                return "ERR no user"
            n = num(args[2])
            folder = tree.add_node(0, 0, "Bulk")
            for i in range(n):
                dev = "zn%08d" % i
                tree.add_node(folder.node_id, 3, "Cloud %d" % i, dev_id=dev, vendor=2190,
                              conn_mode=2, conn_param=login.conn_text(2190, dev, "0.0.0.0", 0,
                                                                      "admin", "pw", 0))
            return "OK %d" % n
        if cmd == "tree":
            tree = self.db.tree(words[1])
            if tree is None:
                return "ERR no user"
            return "OK " + json.dumps([n.to_json() for n in tree.nodes.values()])
        if cmd == "stats":
            with self.lock:
                n = len(self.conns)
            return "OK conns=%d requests=%d hb_req=%d hb_resp=%d pushes=%d" % (
                n, self.stats["requests"], self.stats["hb_req"], self.stats["hb_resp"],
                self.stats["pushes"])
        return "ERR unknown command"


def serve_control(server, port=0, host="127.0.0.1"):
    """Starts the line-based control listener; returns its port."""
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(4)

    def client(sock):
        f = sock.makefile("rwb", buffering=0)
        for raw in f:
            try:
                reply = server.control(raw.decode().strip())
            except (ValueError, IndexError, KeyError) as e:
                log("BAD_INPUT", "control: %s" % e)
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
