"""The daemon's health listener: the health document ("/health") and the diagnostics document
("/api/diag") over real HTTP (http.server) on a loopback TCP port, with scripted answers.

Each path has a list of answers; every request takes the next one and the last one repeats, so
a script can change the documents over time. An answer is an object:
  {"status": 200, "body": "<text>"}            a response (body as given: malformed JSON, wrong types...)
  {"status": 200, "json": {...}}               the same with a JSON body
  {"delay": 6.0, ...}                          wait this long first (past the client's time-out)
  {"close": true}                              close the connection without answering
Refusal is the listener itself going away: `stop()` closes it, `start()` opens it again.

HealthControl serves a line-based JSON control socket:
  {"cmd": "health_script", "path": "/health", "answers": [...]}   replace a path's answers
  {"cmd": "health_requests"}                                      requests served per path
  {"cmd": "health_stop"} / {"cmd": "health_start"}                close / reopen the listener
"""
import http.server
import json
import socket
import threading
import time

from . import serving

HEALTHY = {
    "version": "2.4.0-standin",
    "uptime_seconds": 1,
    "ca": {"trusted": True},
    "proxy": {"listening": True, "port": 9090},
    "cloud": {"connected": True, "local_mode": False},
    "stats": {"events_total": 0, "events_blocked": 0},
    "forwarder": {"buffer_len": 0, "push_errors_total": 0, "overflow_file_bytes": 0, "seconds_since_last_push": 1},
    "agents_detected": [],
    "capture": {"status": "healthy", "checks": {
        "es": {"status": "healthy", "events_total": 10, "last_event_at": "2026-01-01T00:00:00Z"}}, "issues": []},
}
ALIVE = {"ne_alive": True, "es_alive": True, "tamper": {"ca_trusted": True}}


class HealthServer:
    def __init__(self, port, emit, host="127.0.0.1", answers=None):
        self.port = port
        self.host = host
        self.emit = emit
        self.lock = threading.Lock()
        self.answers = {"/health": [{"status": 200, "json": HEALTHY}], "/api/diag": [{"status": 200, "json": ALIVE}]}
        if answers:
            self.answers.update(answers)
        self.served = {}
        self.httpd = None

    def script(self, path, answers):
        if not isinstance(answers, list) or not answers:
            raise ValueError("answers must be a non-empty list")
        with self.lock:
            self.answers[path] = list(answers)

    def requests(self):
        with self.lock:
            return dict(self.served)

    def _next(self, path):
        with self.lock:
            self.served[path] = self.served.get(path, 0) + 1
            answers = self.answers.get(path)
            if not answers:
                return {"status": 404, "body": ""}
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def start(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                answer = owner._next(path)
                owner.emit({"event": "http_request", "path": path, "answer": {k: v for k, v in answer.items() if k != "json"}})
                if answer.get("delay"):
                    time.sleep(float(answer["delay"]))
                if answer.get("close"):
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                body = json.dumps(answer["json"]) if "json" in answer else answer.get("body", "")
                data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
                try:
                    self.send_response(int(answer.get("status", 200)))
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the client gave up (its time-out)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.httpd = Server((self.host, self.port), Handler)
        threading.Thread(target=self.httpd.serve_forever, name="health-http", daemon=True).start()
        self.emit({"event": "health_listening", "port": self.port})

    def stop(self):
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None
            self.emit({"event": "health_stopped"})


class HealthControl:
    def __init__(self, path, server):
        self.path = path
        self.server = server

    def start(self):
        serving.serve_json_lines(self.path, self.handle, "health-control", backlog=4)

    def handle(self, command):
        cmd = command.get("cmd")
        if cmd == "health_script":
            self.server.script(command["path"], command["answers"])
            return {"ok": True}
        if cmd == "health_requests":
            return {"ok": True, "requests": self.server.requests()}
        if cmd == "health_stop":
            self.server.stop()
            return {"ok": True}
        if cmd == "health_start":
            self.server.start()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}
