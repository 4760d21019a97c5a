"""Line-based JSON control interface: one command object per line in, one reply object per line out."""
from . import envelope, framing, serving


class ControlServer:
    relay = None  # the relay listener, when the daemon runs one

    def __init__(self, path, server, key_provider, emit, on_shutdown):
        self.path = path
        self.server = server
        self.key_provider = key_provider  # () -> bytes or None
        self.emit = emit
        self.on_shutdown = on_shutdown

    def start(self):
        serving.serve_json_lines(self.path, self.handle, "control")

    def _send(self, data):
        conn = self.server.active()
        if conn is None:
            return {"ok": False, "error": "no connection"}
        conn.send(data)
        return {"ok": True, "conn": conn.id}

    def handle(self, command):
        name = command.get("cmd")
        s = self.server
        if name == "status":
            with s.cond:
                return {"ok": True, "counters": dict(s.counters), "open": sorted(s.connections),
                        "reading": s.reading.is_set()}
        if name == "records":
            since = int(command.get("since", 0))
            with s.cond:
                return {"ok": True, "records": s.records[since:]}
        if name == "wait":
            counter = command.get("counter", "records")
            reached = s.wait_for(counter, int(command["at_least"]), float(command.get("timeout", 30)))
            with s.cond:
                return {"ok": reached, "counters": dict(s.counters)}
        if name == "pause_reading":
            s.reading.clear()
            return {"ok": True}
        if name == "resume_reading":
            s.reading.set()
            return {"ok": True}
        if name == "close":
            return {"ok": s.close_active()}
        if name == "close_mid_frame":
            # A header promising 100 bytes, 10 of them, then the end of the stream.
            reply = self._send(framing.header(100) + b"x" * 10)
            if reply["ok"]:
                s.close_active()
            return reply
        if name == "send_zero_length":
            return self._send(framing.header(0))
        if name == "send_oversize":
            return self._send(framing.header(framing.MAX_FRAME + 1) + b"\0" * 16)
        if name == "send_raw":
            return self._send(bytes.fromhex(command["hex"]))
        if name == "send_control":
            key = command.get("key")
            key = key.encode() if key is not None else self.key_provider()
            if key is None:
                return {"ok": False, "error": "no secret configured"}
            body = command.get("body_raw")
            body = body.encode() if body is not None else command.get("body", {})
            frame = envelope.build(body, key, mac_override=command.get("mac"),
                                   upper=bool(command.get("upper")), alg=command.get("alg", "hmac-sha256"))
            reply = self._send(framing.encode(frame))
            reply["frame_hex"] = frame.hex()
            return reply
        if name == "stop_listening":
            s.stop_listening()
            return {"ok": True}
        if name == "start_listening":
            s.start()
            return {"ok": True}
        if name in ("relay_stop", "relay_start"):
            if self.relay is None:
                return {"ok": False, "error": "no relay listener"}
            self.relay.stop() if name == "relay_stop" else self.relay.start()
            return {"ok": True}
        if name == "shutdown":
            self.on_shutdown()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % name}
