"""The account server's sign-in side: which server serves a user, the login
with its compound items and enciphered password, the device-list download,
a device's connection information, the notices the client sends without an
answer, and logout. Written from the message byte tables."""
import base64
import random
import struct
import time

import compound
import pwdenc
from compound import BOOL, BYTE, INT, UINT, USHORT

QUERY_USER_AT_AUTHSRV = 0x3011D
GET_LOGIN_TOKEN = 0x3010C
LOGOUT = 0x30104
SET_CHARSET = 0x30151
SET_NOTICE_SWITCH = 0x30152
GET_DEV_LIST_V1 = 0x30154
USER_LOGIN = 0x30160
ACTIVATE_PUSH = 0x3022F
GET_DEV_CONNECT_INFO = 0x30301
GET_LOGIN_TOKEN = 0x3010C
NO_ANSWER = (SET_CHARSET, SET_NOTICE_SWITCH, ACTIVATE_PUSH)
HANDLED = (QUERY_USER_AT_AUTHSRV, GET_LOGIN_TOKEN, LOGOUT, GET_DEV_LIST_V1, USER_LOGIN, GET_DEV_CONNECT_INFO) + NO_ANSWER

RESULT_NO_USER = 3
RESULT_WRONG_PASSWORD = 4
RESULT_BAD_BODY = 13
RESULT_NOT_LOGGED = 124
RESULT_NO_DEVICE = 101


def fixed_text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def pad(text, width):
    data = text.encode("utf-8")[: width - 1]
    return data + bytes(width - len(data))


def conn_text(vendor, dev_id, ip, port, user, pwd, ch=0, stream=0):
    return ("VendorId=%d,DevId=%s,DevIp=%s,DevPort=%d,DevUserName=%s,DevUserPwd=%s,DevChNo=%d,"
            "DevStreamNo=%d" % (vendor, dev_id, ip, port, user, pwd, ch, stream))


def dev_items(tree):
    """The 19-field device-list items of every node, in node-id order."""
    w = compound.Writer()
    nodes = sorted(tree.nodes.values(), key=lambda n: n.node_id)
    for n in nodes:
        param = n.conn_param
        if not param and n.node_type != 0:
            param = conn_text(n.vendor or 1009, n.dev_id, "192.0.2.%d" % (n.node_id % 250 + 1),
                              34567, "admin", "pw%d" % n.node_id, n.channels if n.node_type == 2
                              else 0)
        w.fixed(UINT, n.node_id).fixed(UINT, n.parent).fixed(BYTE, n.node_type)
        w.fixed(USHORT, n.vendor & 0xFFFF).string(n.name).string(n.dev_id)
        w.fixed(INT, n.conn_mode).fixed(INT, 4 if n.node_type else 0).fixed(INT, 1)
        w.string(param).fixed(BYTE, 1).fixed(BYTE, 0).fixed(BYTE, 0).fixed(BYTE, 0)
        w.fixed(BYTE, 0).fixed(INT, 0).fixed(INT, 0).fixed(INT, 0)
        w.array(2, [1, 2, 3])
    return len(nodes), w.bytes()


class LoginService:
    def __init__(self, server, log):
        self.srv = server
        self.log = log
        self.elsewhere = {}   # user -> address of the account server that serves it
        self.popedoms = {}    # user -> popedom table of the login answer
        self.sessions = {}    # login id -> user
        self.next_login = 1000
        self.close_after = set()  # functions whose answer is followed by a close

    def handle(self, conn, pkt):
        """(result, body), or (None, None) for no answer."""
        f = pkt.func_id
        try:
            if f == QUERY_USER_AT_AUTHSRV:
                return self.which_server(pkt.body)
            if f == GET_LOGIN_TOKEN:
                return self.login_token(pkt.body)
            if f == USER_LOGIN:
                return self.login(conn, pkt.body)
            if f == GET_DEV_LIST_V1:
                return self.dev_list(pkt.body)
            if f == GET_DEV_CONNECT_INFO:
                return self.connect_info(pkt.body)
            if f == LOGOUT:
                return self.logout(pkt.body)
            if f in NO_ANSWER:
                self.notice(f, pkt.body)
                return None, None
        except (compound.CompoundError, struct.error, ValueError) as e:
            self.log("BAD_INPUT", "func=0x%x %s" % (f, e))
            return RESULT_BAD_BODY, b""
        return RESULT_BAD_BODY, b""

    def which_server(self, body):
        if len(body) != 84:
            self.log("BAD_INPUT", "which-server request of %d bytes" % len(body))
            return RESULT_BAD_BODY, b""
        user = fixed_text(body[:32])
        addr = self.elsewhere.get(user, "")
        self.log("WHICH_SERVER", "user=%s same=%d" % (user, 0 if addr else 1))
        return 0, pad(user, 32) + struct.pack("<I", 0 if addr else 1) + bytes(32) + pad(addr, 16)

    def login_token(self, body):
        """Answer: the request's client id, then a random number's text at 128."""
        if len(body) != 192:
            self.log("BAD_INPUT", "login-token request of %d bytes" % len(body))
            return RESULT_BAD_BODY, b""
        token = "%d" % random.randint(1, 2 ** 31 - 1)
        self.log("LOGIN_TOKEN", "client=%s token=%s" % (fixed_text(body[:128]), token))
        return 0, body[:128] + pad(token, 64)

    def login(self, conn, body):
        r = compound.Reader(body)
        user = r.string()
        enc = r.string()
        token = r.string()
        client_id = r.string()
        client_type = r.fixed(INT)
        _owner, _lang, _flag, _ver = r.string(), r.string(), r.string(), r.string()
        clt_time = r.fixed(UINT)
        _push_token = r.string()
        if not r.at_end():
            raise compound.CompoundError("login body has %d bytes after its items"
                                         % (len(body) - r.pos))
        packed = pwdenc.rc4(pwdenc.DEFAULT_KEY.encode(), base64.b64decode(enc))
        if b"\r\n" not in packed:
            raise ValueError("enciphered password without its two parts")
        tok, pwd = packed.split(b"\r\n", 1)
        # The token: the client's time in decimal, the user id and the password.
        plain = base64.b64decode(token)
        tail = user.encode() + pwd
        stamp = plain[:-len(tail)] if tail and plain.endswith(tail) else b""
        ok_token = (tok.decode() == token and stamp.isdigit() and
                    abs(int(stamp) - clt_time) <= 5)
        u = self.srv.db.users.get(user)
        if not ok_token:
            self.log("LOGIN", "user=%s token=bad" % user)
            return RESULT_BAD_BODY, b""
        if u is None:
            self.log("LOGIN", "user=%s result=%d" % (user, RESULT_NO_USER))
            return RESULT_NO_USER, b""
        if u["password"] != pwd.decode("utf-8", "replace"):
            self.log("LOGIN", "user=%s result=%d" % (user, RESULT_WRONG_PASSWORD))
            return RESULT_WRONG_PASSWORD, b""
        login_id = self.next_login
        self.next_login += 1
        self.sessions[login_id] = user
        # The connection is signed in as the user (for the tree calls on it).
        if conn is not None:
            conn.tree = u["tree"]
            conn.login_id = login_id
        count, items = dev_items(u["tree"])
        pop = self.popedoms.get(user, [7, 8, 9])
        w = compound.Writer()
        w.fixed(UINT, login_id).fixed(UINT, int(time.time()) & 0xFFFFFFFF).string("reserved")
        w.string("1.0.0").fixed(BOOL, 1).array(2, pop).string("").fixed(INT, count)
        w.string("9.9.9")
        self.log("LOGIN", "user=%s result=0 login=%d type=%d client=%s devices=%d"
                 % (user, login_id, client_type, client_id, count))
        return 0, w.bytes() + items

    def _session(self, body):
        if len(body) < 4:
            raise ValueError("request of %d bytes" % len(body))
        return self.sessions.get(struct.unpack_from("<I", body)[0])

    def dev_list(self, body):
        user = self._session(body)
        if user is None:
            return RESULT_NOT_LOGGED, b""
        count, items = dev_items(self.srv.db.tree(user))
        self.log("DEV_LIST", "user=%s count=%d" % (user, count))
        return 0, struct.pack("<II", 0, count) + items

    def connect_info(self, body):
        if len(body) != 1464:
            self.log("BAD_INPUT", "connect-info request of %d bytes" % len(body))
            return RESULT_BAD_BODY, b""
        user = self._session(body)
        dev_id = fixed_text(body[4:36])
        self.log("CONNECT_INFO", "dev=%s" % dev_id)
        tree = self.srv.db.tree(user) if user else None
        node = None
        if tree:
            node = next((n for n in tree.nodes.values() if n.dev_id == dev_id and n.node_type), None)
        if node is None:
            return RESULT_NO_DEVICE, b""
        param = node.conn_param or conn_text(node.vendor, node.dev_id, "192.0.2.1", 34567,
                                             "admin", "pw", 0)
        out = bytearray(body[:168]) + bytes(1464 - 168)
        struct.pack_into("<III", out, 168, 4, node.conn_mode, node.vendor)
        out[180:1204] = pad(param, 1024)
        out[1204:1332] = pad("127.0.0.1", 128)
        struct.pack_into("<H", out, 1332, 9000)
        return 0, bytes(out)

    def logout(self, body):
        user = self.sessions.pop(struct.unpack_from("<I", body)[0], None) if len(body) == 4 else None
        self.log("LOGOUT", "user=%s" % user)
        return (0, b"") if user else (RESULT_NOT_LOGGED, b"")

    def notice(self, func, body):
        names = {SET_CHARSET: "CHARSET", SET_NOTICE_SWITCH: "NOTICE", ACTIVATE_PUSH: "ACTIVATE_PUSH"}
        fields = struct.unpack_from("<I", body)[0] if len(body) >= 4 else -1
        self.log(names[func], "len=%d first=%d" % (len(body), fields))
