#!/usr/bin/env python3
"""Account-server simulator.

  python3 tests/peers/account_server/main.py [--host 127.0.0.1] [--port 8300]
      [--ctl-port 0] [--heartbeat S] [--coded] [--demo] [--alarm-state]
      [--fault MODE:FUNC[:ARG] ...] [--delay FUNC:MS ...]

Prints "PORT <data port> <control port>" once it listens, then one line per
event. --demo loads the user "demo" (password "demo1234") with a shop folder,
a 4-channel DVR and an IPC; with --demo-zvsp HOST:PORT:USER:PASSWORD the
DVR's channels and the IPC are cameras of that ZVSP device. Control commands (one per line on the control
port): push KIND JSON, pushraw FUNC HEX, rawbytes HEX, fault MODE FUNC [ARG],
clearfaults, delay FUNC MS, answer FUNC RESULT HEX, heartbeat, close,
adduser USER PASSWORD, addnode USER PARENT TYPE NAME, tree USER, stats.
Fault modes: result, silent, close, garbage, short, long, count.
"""
import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server  # noqa: E402
import udp_calls  # noqa: E402


def port_number(text):
    v = int(text, 0)
    if not 0 <= v <= 65535:
        raise argparse.ArgumentTypeError("port %d out of range" % v)
    return v


def fault_spec(text):
    parts = text.split(":")
    if len(parts) < 2 or parts[0] not in server.FAULT_MODES:
        raise argparse.ArgumentTypeError("fault must be MODE:FUNC[:ARG] with MODE one of %s"
                                         % ", ".join(server.FAULT_MODES))
    int(parts[1], 0)
    return parts


def delay_spec(text):
    func, ms = text.split(":")
    int(func, 0)
    if int(ms, 0) < 0:
        raise argparse.ArgumentTypeError("negative delay")
    return func, ms


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=port_number, default=8300)
    ap.add_argument("--ctl-port", type=port_number, default=0)
    ap.add_argument("--heartbeat", type=float, default=0,
                    help="send a heartbeat request to every client every S seconds")
    ap.add_argument("--coded", action="store_true", help="code every packet it sends")
    ap.add_argument("--demo", action="store_true", help="load the demo account and tree")
    ap.add_argument("--demo-zvsp", metavar="HOST:PORT:USER:PASSWORD",
                    help="the demo tree's cameras are those of this ZVSP device (with --demo)")
    ap.add_argument("--fault", action="append", default=[], type=fault_spec,
                    metavar="MODE:FUNC[:ARG]")
    ap.add_argument("--user", action="append", default=[], metavar="USER:PASSWORD",
                    help="an account with an empty tree")
    ap.add_argument("--elsewhere", action="append", default=[], metavar="USER=ADDR",
                    help="the user is served by the account server at ADDR")
    ap.add_argument("--delay", action="append", default=[], type=delay_spec, metavar="FUNC:MS")
    ap.add_argument("--alarm-state", action="store_true",
                    help="keep each device's alarm settings and check every field of their calls")
    ap.add_argument("--udp", choices=("normal", "decoys"), default=None,
                    help="also answer the UDP which-server query on the same port")
    a = ap.parse_args()
    if a.heartbeat < 0:
        ap.error("--heartbeat must not be negative")

    srv = server.AccountServer(a.host, a.port, a.heartbeat, a.coded)
    zvsp = None
    if a.demo_zvsp is not None:
        parts = a.demo_zvsp.split(":", 3)
        if not a.demo or len(parts) != 4 or not parts[1].isdigit() or not 0 < int(parts[1]) < 65536:
            ap.error("--demo-zvsp needs --demo and HOST:PORT:USER:PASSWORD")
        zvsp = (parts[0], int(parts[1]), parts[2], parts[3])
    if a.alarm_state:
        srv.alarm_state = server.alarm_calls.AlarmState()
    if a.demo:
        server.load_demo(srv.db, zvsp)
    for spec in a.user:
        if ":" not in spec:
            ap.error("--user must be USER:PASSWORD")
        u, p = spec.split(":", 1)
        srv.db.add_user(u, p)
    for spec in a.elsewhere:
        if "=" not in spec:
            ap.error("--elsewhere must be USER=ADDR")
        u, addr = spec.split("=", 1)
        srv.login.elsewhere[u] = addr
    for parts in a.fault:
        srv.control("fault %s %s %s" % (parts[0], parts[1], parts[2] if len(parts) > 2 else ""))
    for func, ms in a.delay:
        srv.control("delay %s %s" % (func, ms))
    if a.udp:
        udp_calls.serve(a.host, srv.port, srv.login.elsewhere, a.udp, server.log)
    ctl = server.serve_control(srv, a.ctl_port, a.host)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d %d" % (srv.port, ctl), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
