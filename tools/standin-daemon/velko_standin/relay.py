"""The daemon's loopback relay listener (TCP 9091 by default).

Each connection starts with the network extension's handshake: a 4-byte big-endian length, then a
JSON object ({"host", "pid", optional "pid_version", "port", "type": "relay"}). The listener
records it as a "relay" event and then pipes the flow's bytes to a target (for example a local
`openssl s_server`) and back. When the extension half-closes, the end is passed on and the
target's answer still flows back; a "relay_end" event gives the byte counts.
"""
import json
import socket
import struct
import threading


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class RelayServer:
    def __init__(self, port, target, emit, host="127.0.0.1"):
        self.port = port
        self.target = target  # (host, port) or None: answer nothing, just read
        self.emit = emit
        self.host = host
        self.listener = None
        self.lock = threading.Lock()
        self.count = 0

    def start(self):
        with self.lock:
            if self.listener is not None:
                return
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((self.host, self.port))
            s.listen(64)
            self.listener = s
        threading.Thread(target=self._accept_loop, args=(s,), daemon=True).start()
        self.emit({"event": "relay_listening", "port": self.port})

    def stop(self):
        with self.lock:
            s, self.listener = self.listener, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
            self.emit({"event": "relay_stopped", "port": self.port})

    def _accept_loop(self, listener):
        while True:
            try:
                conn, peer = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer), daemon=True).start()

    def _serve(self, conn, peer):
        with self.lock:
            self.count += 1
            conn_id = self.count
        header = _read_exact(conn, 4)
        if header is None:
            # A reachability probe: connected and closed.
            self.emit({"event": "relay_probe", "relay_conn": conn_id})
            conn.close()
            return
        (length,) = struct.unpack(">I", header)
        body = _read_exact(conn, length) if length <= 65536 else None
        entry = {"event": "relay", "relay_conn": conn_id, "declared_length": length, "peer_port": peer[1]}
        if body is None:
            entry["error"] = "short or oversize handshake"
            self.emit(entry)
            conn.close()
            return
        entry["raw"] = body.decode("utf-8", "replace")
        try:
            entry["handshake"] = json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: dict(p))
            entry["keys"] = [k for k, _ in json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: p)]
        except (UnicodeDecodeError, ValueError) as exc:
            entry["error"] = "handshake is not JSON: %s" % exc
        self.emit(entry)
        counts = {"to_target": 0, "from_target": 0}
        upstream = None
        if self.target is not None:
            try:
                upstream = socket.create_connection(self.target, timeout=10)
                upstream.settimeout(None)
            except OSError as exc:
                self.emit({"event": "relay_target_failed", "relay_conn": conn_id, "error": str(exc)})
        if upstream is None:
            while conn.recv(65536):
                pass
            conn.close()
            return

        def pump(src, dst, key):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
                    counts[key] += len(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=pump, args=(upstream, conn, "from_target"), daemon=True)
        t.start()
        pump(conn, upstream, "to_target")
        t.join(30)
        conn.close()
        upstream.close()
        self.emit({"event": "relay_end", "relay_conn": conn_id, **counts})
