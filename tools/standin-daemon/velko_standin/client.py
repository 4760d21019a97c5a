"""A small client of the control socket, for tests and tools/run-local."""
import json
import socket


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb")

    def __call__(self, cmd, **args):
        args["cmd"] = cmd
        self.stream.write(json.dumps(args).encode() + b"\n")
        self.stream.flush()
        line = self.stream.readline()
        if not line:
            raise ConnectionError("stand-in daemon closed its control socket")
        return json.loads(line)

    def close(self):
        self.stream.close()
        self.sock.close()
