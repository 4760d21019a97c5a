"""The daemon's approval socket (test equipment), written from the wire description alone.

Frames in both directions: a 4-byte unsigned big-endian length, then one JSON object in UTF-8.
The daemon opens every connection with a challenge (32 random bytes), expects the application's
hello echoing the nonce, answers with a welcome, then sends scripted requests. It answers "get"
with "request_full" (carrying a fresh 32-byte challenge per request) and checks every "decide":
an allow must carry an ES256 signature, verified with the openssl tool against the public key
the hello enrolled, over "velko-approval/v1/allow", a zero byte, the request id and the
challenge.

Everything it sees is recorded as events (see ApprovalServer.events) and emitted as JSON lines.
It can misbehave on purpose (mode): "no_challenge" never sends the challenge, "garbage_first"
opens with a frame that is not a challenge, "late_challenge" sends the challenge only after
a first frame of another kind. Control commands: see ApprovalControl.
"""
import base64
import datetime
import json
import os
import secrets
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

from . import framing, serving

MAX_INBOUND = 65_536
SPKI_P256_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
ALLOW_PREFIX = b"velko-approval/v1/allow"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def rfc3339(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def frame(obj):
    return framing.encode(json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))


def openssl_verifies(public_point, message, signature):
    """True when `openssl dgst -sha256 -verify` accepts the DER signature."""
    if len(public_point) != 65 or public_point[0] != 4:
        return False
    d = tempfile.mkdtemp(prefix="velko-standin-verify-")
    try:
        paths = {}
        for name, data in (("pub.der", SPKI_P256_PREFIX + public_point), ("msg", message), ("sig", signature)):
            paths[name] = os.path.join(d, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["pub.der"], "-keyform", "DER",
                            "-signature", paths["sig"], paths["msg"]], capture_output=True)
        return r.returncode == 0
    finally:
        shutil.rmtree(d, ignore_errors=True)


class Connection:
    def __init__(self, server, sock, cid):
        self.server = server
        self.sock = sock
        self.id = cid
        self.lock = threading.Lock()
        self.public_key = None
        self.helloed = False
        self.closed = False

    def send(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def send_frame(self, obj):
        return self.send(frame(obj))

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ApprovalServer:
    def __init__(self, path, emit, owner_uid=None, mode="normal", welcome=None):
        self.path = path
        self.emit_line = emit
        self.owner_uid = owner_uid
        self.mode = mode
        self.welcome = dict(welcome or {"enrolled": None, "guidance": True, "lock_screen_redaction": False})
        self.cond = threading.Condition()
        self.events = []
        self.connections = {}
        self.requests = {}  # id -> {"body": dict, "challenge": bytes, "resolved": bool}
        self.next_id = 1
        self.listener = None

    # MARK: events

    def record(self, kind, **fields):
        event = dict(event=kind, **fields)
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()
        self.emit_line(dict(event))

    # MARK: listening

    def start_listening(self):
        if self.listener is not None:
            return
        # Any local user may connect; the application checks that root serves it.
        listener = serving.listen_unix(self.path, mode=0o666, owner_uid=self.owner_uid)
        self.listener = listener
        threading.Thread(target=self._accept_loop, args=(listener,), name="approval", daemon=True).start()
        self.record("approval_listening", path=self.path)

    def stop_listening(self):
        listener, self.listener = self.listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if os.path.lexists(self.path):
            os.unlink(self.path)
        for conn in list(self.connections.values()):
            conn.close()
        self.record("approval_stopped")

    def _accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            with self.cond:
                cid = self.next_id
                self.next_id += 1
                conn = Connection(self, sock, cid)
                self.connections[cid] = conn
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def active(self):
        with self.cond:
            live = [c for c in self.connections.values() if c.helloed and not c.closed]
        return live[-1] if live else None

    # MARK: one connection

    def _serve(self, conn):
        self.record("approval_connected", conn=conn.id)
        cutter = framing.FrameCutter(MAX_INBOUND)
        nonce = secrets.token_bytes(32)
        mode = self.mode
        if mode == "garbage_first":
            conn.send_frame({"type": "welcome", "v": 1})
        if mode in ("normal", "garbage_first"):
            conn.send_frame({"type": "challenge", "v": 1, "nonce": b64(nonce)})
        reason = "closed"
        try:
            while True:
                try:
                    data = conn.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                try:
                    bodies = cutter.feed(data)
                except framing.FrameError as e:
                    reason = "frame error: %s" % e
                    break
                for body in bodies:
                    self._handle(conn, body, nonce)
        finally:
            conn.closed = True
            try:
                conn.sock.close()
            except OSError:
                pass
            with self.cond:
                self.connections.pop(conn.id, None)
            self.record("approval_disconnected", conn=conn.id, reason=reason)

    def _handle(self, conn, body, nonce):
        try:
            msg = json.loads(body)
        except ValueError:
            self.record("approval_bad_frame", conn=conn.id, body=body.decode("utf-8", "replace"))
            return
        if not isinstance(msg, dict):
            self.record("approval_bad_frame", conn=conn.id, body=body.decode("utf-8", "replace"))
            return
        kind = msg.get("type")
        if not conn.helloed:
            self._hello(conn, msg, nonce)
            return
        if kind == "get":
            self._get(conn, msg)
        elif kind == "decide":
            self._decide(conn, msg)
        elif kind == "status":
            self.record("approval_status", conn=conn.id, frame=msg)
        else:
            self.record("approval_unexpected", conn=conn.id, frame=msg)

    def _hello(self, conn, msg, nonce):
        problems = []
        if msg.get("type") != "hello":
            problems.append("first frame is not a hello")
        if msg.get("v") != 1:
            problems.append("hello v is not 1")
        echoed = msg.get("nonce")
        if self.mode != "normal" or not isinstance(echoed, str) or base64.b64decode(echoed, validate=True) != nonce:
            problems.append("nonce does not echo the challenge")
        key = None
        pk = msg.get("presence_key")
        if isinstance(pk, dict) and pk.get("alg") == "ES256" and isinstance(pk.get("public"), str):
            key = base64.b64decode(pk["public"], validate=True)
        self.record("approval_hello", conn=conn.id, ok=not problems, problems=problems, frame=msg,
                    has_key=key is not None)
        if problems:
            conn.close()
            return
        conn.public_key = key
        conn.helloed = True
        welcome = {"type": "welcome", "v": 1}
        for k, v in self.welcome.items():
            if k == "enrolled" and v is None:
                v = key is not None
            if v is not None:
                welcome[k] = v
        conn.send_frame(welcome)
        # Requests still open are offered again on a new connection.
        with self.cond:
            pending = [r for r in self.requests.values() if not r["resolved"]]
        for r in pending:
            conn.send_frame(self._request_frame(r, full=False))

    def _request_frame(self, r, full):
        out = dict(r["body"])
        out["type"] = "request_full" if full else "request"
        if not full:
            for k in ("tool_input", "detail_cwd"):
                out.pop(k, None)
        else:
            out["challenge"] = b64(r["challenge"])
        return out

    def _get(self, conn, msg):
        rid = msg.get("id")
        self.record("approval_get", conn=conn.id, id=rid)
        with self.cond:
            r = self.requests.get(rid)
        if r is None or r["resolved"]:
            conn.send_frame({"type": "error", "id": rid, "error": "no such request"})
            return
        conn.send_frame(self._request_frame(r, full=True))

    def _decide(self, conn, msg):
        rid = msg.get("id")
        action = msg.get("action")
        with self.cond:
            r = self.requests.get(rid)
        verified = None
        error = None
        if r is None or r["resolved"]:
            error = "no such request"
        elif action not in ("allow", "deny", "deny_session"):
            error = "unknown action"
        elif action == "allow":
            proof = msg.get("proof")
            verified = False
            if conn.public_key is None:
                error = "no presence key enrolled"
            elif not isinstance(proof, dict) or proof.get("alg") != "ES256" or not isinstance(proof.get("sig"), str):
                error = "allow without an ES256 proof"
            else:
                signed = ALLOW_PREFIX + b"\x00" + rid.encode("utf-8") + r["challenge"]
                verified = openssl_verifies(conn.public_key, signed, base64.b64decode(proof["sig"], validate=True))
                if not verified:
                    error = "signature does not verify"
        self.record("approval_decide", conn=conn.id, id=rid, action=action, guidance=msg.get("guidance"),
                    verified=verified, error=error, frame=msg)
        result = {"type": "decide_result", "id": rid, "ok": error is None}
        if error is not None:
            result["error"] = error
        conn.send_frame(result)
        if error is None:
            self.resolve(rid, "approved" if action == "allow" else "denied")

    # MARK: scripted daemon side

    def add_request(self, body):
        body = dict(body)
        now = datetime.datetime.now(datetime.timezone.utc).timestamp()
        body.setdefault("id", "req-%d" % (len(self.requests) + 1))
        body.setdefault("summary", "ls -la")
        body.setdefault("tool", "Bash")
        body.setdefault("harness", "claude-code")
        body.setdefault("cwd", "/tmp/project")
        body.setdefault("allow_on_toast", True)
        body.setdefault("issued_at", rfc3339(now))
        body.setdefault("expires_at", rfc3339(now + body.pop("expires_in", 300)))
        r = {"body": body, "challenge": secrets.token_bytes(32), "resolved": False}
        with self.cond:
            self.requests[body["id"]] = r
        conn = self.active()
        sent = conn.send_frame(self._request_frame(r, full=False)) if conn else False
        self.record("approval_request_sent", id=body["id"], sent=sent)
        return body["id"], sent

    def resolve(self, rid, status, reason=None):
        with self.cond:
            r = self.requests.get(rid)
            if r is not None:
                r["resolved"] = True
        msg = {"type": "resolved", "id": rid, "status": status}
        if reason:
            msg["reason"] = reason
        conn = self.active()
        if conn:
            conn.send_frame(msg)
        self.record("approval_resolved", id=rid, status=status)


class ApprovalControl:
    """Line-based JSON control for the approval side (one command per line, one reply per line):

    approval_events [since]        -> {"events": [...]} recorded since that index
    approval_request {request}     -> {"id", "sent"}; queues the request and sends it when connected
    approval_resolve {id, status, reason}
    approval_mode {mode}           -> how the next connections open (normal, no_challenge, garbage_first)
    approval_send_raw {b64}        -> raw bytes on the active (or newest) connection
    approval_send_oversize         -> a length word above the application's 262,144-byte limit
    approval_close                 -> closes every connection
    approval_stop_listening / approval_start_listening
    approval_set_owner {uid}       -> the socket file's owner from the next start_listening
    """

    def __init__(self, path, server, on_shutdown):
        self.path = path
        self.server = server
        self.on_shutdown = on_shutdown

    def start(self):
        serving.serve_json_lines(self.path, self.handle, "approval-control")

    def _any_connection(self):
        s = self.server
        conn = s.active()
        if conn is None:
            with s.cond:
                live = list(s.connections.values())
            conn = live[-1] if live else None
        return conn

    def handle(self, cmd):
        s = self.server
        name = cmd.get("cmd")
        if name == "approval_events":
            with s.cond:
                return {"ok": True, "events": s.events[int(cmd.get("since", 0)):]}
        if name == "approval_request":
            rid, sent = s.add_request(cmd.get("request", {}))
            return {"ok": True, "id": rid, "sent": sent}
        if name == "approval_resolve":
            s.resolve(cmd["id"], cmd.get("status", "cancelled"), cmd.get("reason"))
            return {"ok": True}
        if name == "approval_mode":
            s.mode = cmd["mode"]
            return {"ok": True}
        if name == "approval_welcome":
            s.welcome.update(cmd.get("welcome", {}))
            return {"ok": True}
        if name in ("approval_send_raw", "approval_send_oversize"):
            conn = self._any_connection()
            if conn is None:
                return {"ok": False, "error": "no connection"}
            data = base64.b64decode(cmd["b64"]) if name == "approval_send_raw" else struct.pack(">I", 262_145)
            return {"ok": conn.send(data), "conn": conn.id}
        if name == "approval_close":
            for conn in list(s.connections.values()):
                conn.close()
            return {"ok": True}
        if name == "approval_stop_listening":
            s.stop_listening()
            return {"ok": True}
        if name == "approval_start_listening":
            s.start_listening()
            return {"ok": True}
        if name == "approval_set_owner":
            s.owner_uid = cmd.get("uid")
            return {"ok": True}
        if name == "shutdown":
            self.on_shutdown()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % name}
