#!/usr/bin/env python3
"""Cloud TCP server simulator.

  python3 tests/peers/cloud_tcp/main.py --port 0 [--ctl-port 0] [--heartbeat S]
      [--coded] [--answer FUNC:RESULT:HEX ...] [--silent FUNC ...]
      [--delay FUNC:MS ...] [--fault MODE[:ARG]] [--silence]

Prints "PORT <data port> <control port>" once it listens, then one line per
event. Function 0x10001 echoes the request body; see tests/peers/README.md.
"""
import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import peerlib  # noqa: E402
import server  # noqa: E402


def main():
    ap = peerlib.parser(__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8300)
    ap.add_argument("--ctl-port", type=int, default=0)
    ap.add_argument("--heartbeat", type=float, default=0,
                    help="send a heartbeat request to every client every S seconds")
    ap.add_argument("--coded", action="store_true", help="code every answer")
    ap.add_argument("--answer", action="append", default=[], metavar="FUNC:RESULT:HEX")
    ap.add_argument("--silent", action="append", default=[], metavar="FUNC")
    ap.add_argument("--delay", action="append", default=[], metavar="FUNC:MS")
    ap.add_argument("--fault", metavar="MODE[:ARG]",
                    help="fault of the first answer: bad_magic, size:N, huge, split, "
                         "coalesce:N, close_mid, hb_first")
    ap.add_argument("--silence", action="store_true",
                    help="answer nothing, not even heartbeats")
    a = ap.parse_args()

    # Every option is checked before anything listens.
    answers, silent, delays = [], [], []
    try:
        for spec in a.answer:
            parts = spec.split(":")
            if len(parts) not in (2, 3):
                raise ValueError("--answer %s: expected FUNC:RESULT[:HEX]" % spec)
            answers.append((int(parts[0], 0), int(parts[1], 0),
                            bytes.fromhex(parts[2] if len(parts) > 2 else "")))
        silent = [int(func, 0) for func in a.silent]
        for spec in a.delay:
            func, sep, ms = spec.partition(":")
            if not sep:
                raise ValueError("--delay %s: expected FUNC:MS" % spec)
            delays.append((int(func, 0), int(ms, 0)))
        fault = a.fault.split(":") if a.fault else None
        if fault:
            server.check_fault(fault)
    except ValueError as e:
        ap.error(str(e))

    peerlib.fail_loudly()
    srv = server.CloudTcpServer(a.host, a.port, a.heartbeat, a.coded)
    for func, result, body in answers:
        srv.script_answer(func, result, body)
    for func in silent:
        srv.script_silent(func)
    for func, ms in delays:
        srv.control("delay %d %d" % (func, ms))
    if fault:
        srv.control("fault " + " ".join(fault))
    if a.silence:
        srv.control("silence on")
    ctl = server.serve_control(srv, a.ctl_port, a.host)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d %d" % (srv.port, ctl), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
