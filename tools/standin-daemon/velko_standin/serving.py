"""What the stand-in's sockets share: a Unix socket whose file appears only once it listens, and,
for the control sockets, one that answers each JSON command line with one JSON reply line."""
import itertools
import json
import os
import socket
import threading

_staging = itertools.count()


def listen_unix(path, mode=0o600, owner_uid=None, backlog=8):
    """A listening Unix socket at `path` with the file mode `mode` (and owner `owner_uid`, when
    given). The socket is bound under a staging name beside `path` and renamed into place only
    once it listens, so a client that sees the file can connect at once."""
    if os.path.lexists(path):
        os.unlink(path)
    staging = os.path.join(os.path.dirname(path) or ".", ".serving-%d-%d" % (os.getpid(), next(_staging)))
    if os.path.lexists(staging):
        os.unlink(staging)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(staging)
        os.chmod(staging, mode)
        if owner_uid is not None:
            os.chown(staging, owner_uid, -1)
        listener.listen(backlog)
        os.rename(staging, path)
    except BaseException:
        listener.close()
        if os.path.lexists(staging):
            os.unlink(staging)
        raise
    return listener


def serve_json_lines(path, handle, name, backlog=8):
    """Listens on the Unix socket `path` (see listen_unix) and answers, on a thread per
    connection, every command line with the JSON line of handle(command). A command that raises
    is answered with {"ok": false, "error": ...}: a bad command never takes the daemon down."""
    listener = listen_unix(path, backlog=backlog)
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
