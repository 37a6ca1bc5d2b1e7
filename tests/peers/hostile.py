"""Misbehaving on command, for any simulator (standard library only).

A simulator adds the option with add_option(parser) and builds one Hostile
from the parsed list; each --hostile MODE[:key=value,...] switches one
misbehaviour on. What a mode sends is the simulator's own message, built
from its own layout tables: the kit only decides when and how it goes.

- flood:kind=K[,count=N]   once the peer is logged in, message kind K is sent
                           at full rate (no pacing) until the link goes or
                           N messages went (0: no limit).
- noread[:after=S]         the peer stops reading its link (S seconds after
                           login, default 0), so what the client sends piles
                           up on the client's side.
- huge-length:kind=K       message kind K announces a length far beyond
                           what follows (the simulator asks length()).
- huge-count:kind=K        message kind K announces a count far beyond its
                           items (the simulator asks count()).
- unasked:kind=K[,every=MS] answer kind K sent without a request, every MS
                           milliseconds (default 10).
- split                    every send is cut at every byte (one write each).
- reconnect:after=MS       every link the peer accepts is closed MS
                           milliseconds after it is up, so the client
                           connects again and again.

An unknown mode, an unknown key, a missing value or a kind the simulator
does not offer stops the peer at start (status 2) with the reason.

Simulators that serve one TCP port with a thread per link take the kit
whole through Link, serve() and from_options(): the link's read loop (which
stops reading under noread), its locked send (in the simulator's own --split
pieces, or at every byte under split), the reconnect timer of every accepted
link, the floods and unasked answers once the peer logged in, and the
refusal of --hostile split beside --split N or of a kind=video without
--video. The simulator gives only what its protocol says: feed() takes the
bytes read, message(kind, n) builds the n-th message of a kind.
"""
import select
import socket
import threading
import time

import peerlib

HUGE_LENGTH = 0x7FFFFFF0
HUGE_COUNT = 0x7FFFFFFF

# mode -> its keys (None: a flag without a value) and which need a kind.
_MODES = {
    "flood": {"kind": "K", "count": "N"},
    "noread": {"after": "S"},
    "huge-length": {"kind": "K"},
    "huge-count": {"kind": "K"},
    "unasked": {"kind": "K", "every": "MS"},
    "split": {},
    "reconnect": {"after": "MS"},
}
_NEEDS_KIND = ("flood", "huge-length", "huge-count", "unasked")


def add_option(parser):
    parser.add_argument("--hostile", action="append", default=[], metavar="MODE[:key=value,...]",
                        help="misbehave on command: " + ", ".join(sorted(_MODES)) +
                        " (see tests/peers/hostile.py)")


class Hostile:
    """The misbehaviours switched on. kinds maps each mode that needs a kind
    to the message kinds this simulator offers for it, by name."""

    def __init__(self, specs, error, kinds=None):
        self.modes = {}
        kinds = kinds or {}
        for spec in specs:
            mode, _, rest = spec.partition(":")
            mode = mode.strip()
            if mode not in _MODES:
                error("--hostile %r: unknown mode (known: %s)" % (mode, ", ".join(sorted(_MODES))))
            if mode in self.modes:
                error("--hostile %s given twice" % mode)
            keys = peerlib.parse_spec(rest, _MODES[mode], "--hostile " + mode, error)
            if mode in _NEEDS_KIND:
                kind = keys.get("kind", "")
                if not kind:
                    error("--hostile %s needs kind=K" % mode)
                offered = kinds.get(mode, ())
                if kind not in offered:
                    error("--hostile %s: kind %r is not one of this peer's (%s)" %
                          (mode, kind, ", ".join(sorted(offered)) or "none"))
            for key in ("count", "every", "after"):
                if key in keys:
                    try:
                        value = float(keys[key]) if key == "after" and mode == "noread" else int(keys[key])
                    except ValueError:
                        error("--hostile %s: %s=%r is not a number" % (mode, key, keys[key]))
                    if value < 0:
                        error("--hostile %s: %s must not be negative" % (mode, key))
                    keys[key] = value
            if mode == "reconnect" and "after" not in keys:
                error("--hostile reconnect needs after=MS")
            self.modes[mode] = keys

    def refuse_against(self, error, video=True, split=0):
        """Stops the peer at start where its own options rule a mode out:
        split beside the simulator's own --split, a video flood without a
        clip (video: whether it has one)."""
        if self.on("split") and split:
            error("--hostile split and --split exclude each other")
        if self.on("flood", "video") and not video:
            error("--hostile flood:kind=video needs --video")

    def on(self, mode, kind=None):
        keys = self.modes.get(mode)
        return keys is not None and (kind is None or keys.get("kind") == kind)

    def __bool__(self):
        return bool(self.modes)

    # ---- sending

    def sendall(self, sock, data):
        """sock.sendall, or one write per byte under split."""
        if "split" not in self.modes:
            sock.sendall(data)
            return
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])

    def length(self, kind, true_length):
        """The length a message of kind announces."""
        return HUGE_LENGTH if self.on("huge-length", kind) else true_length

    def count(self, kind, true_count):
        """The item count a message of kind announces."""
        return HUGE_COUNT if self.on("huge-count", kind) else true_count

    # ---- reading

    def stop_reading(self, since_login):
        """True once the peer must no longer read (since_login: seconds since
        the login, None before it)."""
        keys = self.modes.get("noread")
        return keys is not None and since_login is not None and since_login >= keys.get("after", 0)

    def hold(self, alive):
        """Blocks a reader that stopped reading while alive() holds."""
        while alive():
            time.sleep(0.05)

    # ---- links

    def accepted(self, sock, name="link"):
        """Call for every link accepted: under reconnect it is shut down
        after its time."""
        keys = self.modes.get("reconnect")
        if keys is None:
            return

        def close():
            peerlib.say("hostile closes", name)
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        t = threading.Timer(keys["after"] / 1000.0, close)
        t.daemon = True
        t.start()

    @staticmethod
    def checked(send):
        """send(bytes), which raises OSError once the link is gone, as the
        sender logged_in takes: False once the link is gone."""
        def sender(data):
            try:
                send(data)
                return True
            except OSError:
                return False
        return sender

    def logged_in(self, send, build, alive, kinds=None):
        """Starts the flood and unasked senders of a link whose peer logged
        in (of the kinds that travel on it: all when None). send(bytes) ->
        False once the link is gone; build(kind, n) -> the n-th message of
        kind; alive() -> False once the link is gone."""
        flood = self.modes.get("flood")
        if flood is not None and (kinds is None or flood["kind"] in kinds):
            threading.Thread(target=self._flood, args=(flood, send, build, alive), daemon=True).start()
        unasked = self.modes.get("unasked")
        if unasked is not None and (kinds is None or unasked["kind"] in kinds):
            threading.Thread(target=self._unasked, args=(unasked, send, build, alive), daemon=True).start()

    @staticmethod
    def _flood(keys, send, build, alive):
        kind, limit = keys["kind"], keys.get("count", 0)
        n = 0
        peerlib.say("hostile flood", kind)
        while alive() and (limit == 0 or n < limit):
            if not send(build(kind, n)):
                break
            n += 1
        peerlib.say("hostile flood done", kind, n)

    @staticmethod
    def _unasked(keys, send, build, alive):
        kind, every = keys["kind"], keys.get("every", 10) / 1000.0
        n = 0
        while alive():
            if not send(build(kind, n)):
                break
            n += 1
            time.sleep(every)
        peerlib.say("hostile unasked done", kind, n)


class Link(threading.Thread):
    """One accepted link of a simulator that takes the kit. A subclass gives
    feed() (takes whole messages from self.buf, leaves the rest there) and
    message(kind, n); it calls login_done(kinds) once the peer logged in on
    this link (kinds: the message kinds that travel on it)."""

    def __init__(self, sock, misbehave, step=0):
        super().__init__(daemon=True)
        self.s, self.hostile, self.step = sock, misbehave, step
        self.peer = sock.getpeername()
        self.buf = b""
        self.wlock = threading.Lock()
        self.closed = False
        self.login_time = None

    def alive(self):
        return not self.closed

    def send(self, data):
        """Sends data whole; False once the link is gone."""
        with self.wlock:
            if self.closed:
                return False
            try:
                if self.hostile.on("split"):
                    self.hostile.sendall(self.s, data)
                else:
                    step = self.step or len(data)
                    for i in range(0, len(data), step):
                        self.s.sendall(data[i:i + step])
                return True
            except OSError:
                self.closed = True
                return False

    def shut(self):
        """Ends the link from this side."""
        with self.wlock:
            self.closed = True
            try:
                self.s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def login_done(self, kinds=None):
        if self.login_time is None:
            self.login_time = time.monotonic()
        self.hostile.logged_in(self.send, self.message, self.alive, kinds)

    def feed(self):
        raise NotImplementedError

    def message(self, kind, n):
        raise NotImplementedError

    def ended(self):
        """Called once the link is gone."""

    def run(self):
        poller = select.poll()
        poller.register(self.s, select.POLLIN)
        try:
            while not self.closed:
                since = None if self.login_time is None else time.monotonic() - self.login_time
                if self.hostile.stop_reading(since):
                    peerlib.say("hostile stops reading")
                    self.hostile.hold(self.alive)
                    break
                if not poller.poll(100):
                    continue
                data = self.s.recv(65536)
                if not data:
                    break
                self.buf += data
                self.feed()
        except OSError:
            pass
        finally:
            self.closed = True
            try:
                self.s.close()
            except OSError:
                pass
            self.ended()


def from_options(a, error, kinds):
    """The Hostile of a Link simulator's parsed options (a.hostile, a.split,
    a.video): --hostile split beside --split N, or a kind=video without
    --video, is refused."""
    misbehave = Hostile(a.hostile, error, kinds)
    if misbehave.on("split") and a.split:
        error("--hostile split and --split exclude each other")
    if not a.video and any(misbehave.on(mode, "video") for mode in _NEEDS_KIND):
        error("--hostile with kind=video needs --video")
    return misbehave


def serve(bind, port, misbehave, make):
    """peerlib.serve_tcp, each accepted socket under the kit's reconnect and
    handed to make(sock) -> a Link, which is started."""
    def accept(sock):
        misbehave.accepted(sock)
        make(sock).start()
    peerlib.serve_tcp(bind, port, accept)
