"""What the stand-in's control sockets share: a Unix socket, for its owner only, that answers
each JSON command line with one JSON reply line."""
import itertools
import json
import os
import socket
import threading

_staging = itertools.count()


def serve_json_lines(path, handle, name, backlog=8):
    """Listens on the Unix socket `path` and answers, on a thread per connection, every command
    line with the JSON line of handle(command). A command that raises is answered with
    {"ok": false, "error": ...}: a bad command never takes the daemon down. The socket file
    appears at `path` only once it listens, so a client that sees it can connect at once."""
    if os.path.lexists(path):
        os.unlink(path)
    staging = os.path.join(os.path.dirname(path) or ".", ".serving-%d-%d" % (os.getpid(), next(_staging)))
    if os.path.lexists(staging):
        os.unlink(staging)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(staging)
    os.chmod(staging, 0o600)
    listener.listen(backlog)
    os.rename(staging, path)
    threading.Thread(target=_accept, args=(listener, handle), name=name, daemon=True).start()
    return listener


def _accept(listener, handle):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_serve, args=(sock, handle), daemon=True).start()


def _serve(sock, handle):
    with sock, sock.makefile("rwb") as stream:
        for line in stream:
            try:
                reply = handle(json.loads(line))
            except Exception as exc:  # a bad command must not take the daemon down
                reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
            stream.write(json.dumps(reply).encode() + b"\n")
            stream.flush()
