#!/usr/bin/env python3
"""Stand-in daemon for the Velko extensions (test equipment, Python standard library only).

Listens on the daemon event socket, checks each connection's auth frame, reads length-framed
records and writes one JSON line per event (listening, connected, auth, record, frame_error,
disconnected) to standard output or --log. A control socket (--control) takes one JSON command
per line; see velko_standin/control.py for the commands (status, records, wait, pause_reading,
resume_reading, close, close_mid_frame, send_zero_length, send_oversize, send_raw, send_control,
stop_listening, start_listening, shutdown, relay_stop, relay_start). With --relay-port it also runs
the relay listener of the network extension (velko_standin/relay.py).
"""
import argparse
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velko_standin import approval, control, event_socket, health, relay  # noqa: E402


def read_secret(path):
    """The trimmed secret text, or None when the file is missing, not UTF-8 or blank."""
    if path is None:
        return None
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return None
    return text or None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--socket", required=True, help="path of the event socket to listen on")
    p.add_argument("--secret-file", help="the shared secret; read at every auth check")
    p.add_argument("--allow-unauthenticated", action="store_true",
                   help="accept connections whose first frame is not an auth frame")
    p.add_argument("--socket-path-file", help="write the socket path into this file (the extensions read it)")
    p.add_argument("--control", help="path of the control socket")
    p.add_argument("--log", help="append the JSON lines here instead of standard output")
    p.add_argument("--paused", action="store_true", help="start with reading paused")
    p.add_argument("--backlog", type=int, default=16)
    p.add_argument("--relay-port", type=int, help="run the relay listener on this loopback TCP port (9091)")
    p.add_argument("--relay-target", help="HOST:PORT that relayed flows are piped to")
    p.add_argument("--approval-socket", help="serve the approval socket here (approval.sock beside the hook socket)")
    p.add_argument("--approval-control", help="control socket of the approval side (velko_standin/approval.py)")
    p.add_argument("--approval-owner-uid", type=int, help="owner of the approval socket file (default: ours)")
    p.add_argument("--approval-mode", default="normal", help="normal, no_challenge or garbage_first")
    p.add_argument("--health-port", type=int, help="serve /health and /api/diag on this loopback port (8080)")
    p.add_argument("--health-control", help="control socket of the health listener (velko_standin/health.py)")
    args = p.parse_args(argv)

    out = open(args.log, "a", buffering=1) if args.log else sys.stdout
    out_lock = threading.Lock()

    def emit(obj):
        obj.setdefault("t", round(time.monotonic(), 4))
        line = json.dumps(obj, ensure_ascii=False)
        with out_lock:
            out.write(line + "\n")
            out.flush()

    def secret():
        return read_secret(args.secret_file)

    server = event_socket.EventSocketServer(
        args.socket, secret, emit, require_auth=not args.allow_unauthenticated,
        start_paused=args.paused, backlog=args.backlog)
    server.start()
    if args.socket_path_file:
        with open(args.socket_path_file, "w") as f:
            f.write(args.socket + "\n")

    done = threading.Event()

    def shutdown():
        done.set()

    relay_server = None
    if args.relay_port:
        target = None
        if args.relay_target:
            host, _, port = args.relay_target.rpartition(":")
            target = (host, int(port))
        relay_server = relay.RelayServer(args.relay_port, target, emit)
        relay_server.start()

    if args.control:
        def key():
            text = secret()
            return text.encode("utf-8") if text is not None else None
        ctl = control.ControlServer(args.control, server, key, emit, shutdown)
        ctl.relay = relay_server
        ctl.start()

    if args.approval_socket:
        approvals = approval.ApprovalServer(args.approval_socket, emit, owner_uid=args.approval_owner_uid,
                                            mode=args.approval_mode)
        approvals.start_listening()
        if args.approval_control:
            approval.ApprovalControl(args.approval_control, approvals, shutdown).start()

    if args.health_port:
        health_server = health.HealthServer(args.health_port, emit)
        health_server.start()
        if args.health_control:
            health.HealthControl(args.health_control, health_server).start()

    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    emit({"event": "ready"})
    while not done.wait(3600):
        pass
    server.stop_listening()
    emit({"event": "stopped"})
    out.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
