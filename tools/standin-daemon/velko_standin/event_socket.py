"""The daemon event socket: a Unix-domain stream listener, one reader thread per connection."""
import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time

from . import auth, framing, serving


class Connection:
    def __init__(self, conn_id, sock, peer):
        self.id = conn_id
        self.sock = sock
        self.peer = peer  # (pid, uid, gid)
        self.send_lock = threading.Lock()
        self.open = True
        self.authenticated = None  # None: no auth frame seen yet
        self.records = 0

    def send(self, data: bytes):
        with self.send_lock:
            self.sock.sendall(data)


class EventSocketServer:
    """Accepts the extensions' connections, checks the auth frame, and records every frame.

    All state lives under one condition, so that control commands can wait for it to change. Each
    event's line is written before its counter moves, so a waiter that sees the count finds the line.
    """

    def __init__(self, path, secret_provider, emit, require_auth=True, start_paused=False,
                 backlog=16):
        self.path = path
        self.secret_provider = secret_provider  # () -> str or None, read at every auth check
        self.emit = emit  # (dict) -> None, one JSON line per call
        self.require_auth = require_auth
        self.backlog = backlog
        self.cond = threading.Condition()
        self.reading = threading.Event()
        if not start_paused:
            self.reading.set()
        self.connections = {}
        self.next_id = 1
        self.records = []  # dicts: conn, index, size, record or payload_b64
        self.counters = {"connections": 0, "auths": 0, "auth_rejected": 0, "disconnects": 0,
                         "frame_errors": 0, "records": 0}
        self.listener = None

    # listener

    def start(self):
        self.listener = serving.listen_unix(self.path, backlog=self.backlog)
        threading.Thread(target=self._accept_loop, name="accept", daemon=True).start()
        self.emit({"event": "listening", "path": self.path})

    def stop_listening(self):
        listener, self.listener = self.listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _accept_loop(self):
        listener = self.listener
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            peer = struct.unpack("3i", creds)
            with self.cond:
                conn = Connection(self.next_id, sock, peer)
                self.next_id += 1
                self.connections[conn.id] = conn
            self.emit({"event": "connected", "conn": conn.id, "peer_pid": peer[0], "peer_uid": peer[1]})
            self._count("connections")
            threading.Thread(target=self._read_loop, args=(conn,), name="conn-%d" % conn.id,
                             daemon=True).start()

    # reading

    def _read_loop(self, conn):
        cutter = framing.FrameCutter()
        reason = "end of stream"
        try:
            while True:
                self.reading.wait()
                try:
                    data = conn.sock.recv(65536)
                except OSError as exc:
                    reason = "receive error: %s" % exc
                    break
                if not data:
                    break
                try:
                    frames = cutter.feed(data)
                except framing.FrameError as exc:
                    reason = "frame error: %s" % exc
                    self.emit({"event": "frame_error", "conn": conn.id, "reason": str(exc)})
                    self._count("frame_errors")
                    break
                for payload in frames:
                    if not self._on_frame(conn, payload):
                        reason = "auth rejected"
                        raise StopIteration
        except StopIteration:
            pass
        self._close(conn, reason, partial=len(cutter.pending))

    def _on_frame(self, conn, payload):
        if conn.authenticated is None:
            secret = self.secret_provider()
            if auth.looks_like_auth(payload) or (self.require_auth and secret is not None):
                result = auth.check(payload, secret)
                conn.authenticated = result.ok
                if not result.ok:
                    self.emit({"event": "auth_rejected", "conn": conn.id, "reason": result.reason})
                    self._count("auth_rejected")
                    return False
                self.emit({"event": "auth", "conn": conn.id, "ok": True, "reason": result.reason,
                           "capabilities": result.capabilities,
                           # the frame holds the secret: only its digest is shown
                           "payload_sha256": hashlib.sha256(payload).hexdigest()})
                self._count("auths")
                return True
            conn.authenticated = False
            self.emit({"event": "unauthenticated", "conn": conn.id})
        entry = {"event": "record", "conn": conn.id, "index": conn.records, "size": len(payload)}
        try:
            entry["record"] = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            entry["payload_b64"] = base64.b64encode(payload).decode("ascii")
        conn.records += 1
        self.emit(entry)
        with self.cond:
            self.records.append(entry)
            self.counters["records"] += 1
            self.cond.notify_all()
        return True

    def _count(self, name):
        with self.cond:
            self.counters[name] += 1
            self.cond.notify_all()

    def _close(self, conn, reason, partial=0):
        with self.cond:
            if not conn.open:
                return
            conn.open = False
            self.connections.pop(conn.id, None)
        try:
            conn.sock.close()
        except OSError:
            pass
        self.emit({"event": "disconnected", "conn": conn.id, "reason": reason, "partial_bytes": partial})
        self._count("disconnects")

    # used by the control interface

    def active(self):
        """The newest open connection, or None."""
        with self.cond:
            if not self.connections:
                return None
            return self.connections[max(self.connections)]

    def close_active(self):
        conn = self.active()
        if conn is None:
            return False
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return True

    def wait_for(self, counter, at_least, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.counters[counter] < at_least:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True
