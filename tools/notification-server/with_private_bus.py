#!/usr/bin/python3
"""Test harness: runs a command on a private session bus (dbus-run-session), with the test
notification server on it unless --no-server is given.

  with_private_bus.py [--no-server] [--capabilities LIST] -- COMMAND [ARGS...]

The command sees DBUS_SESSION_BUS_ADDRESS of the private bus and VELKO_NOTIFY_CONTROL, the
notification server's control socket (see velko_notification_server.py). The exit status is the
command's. Nothing is left running afterwards: dbus-run-session ends the bus with the command.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "velko_notification_server.py")
INNER = "--inside-private-bus"


def inner(args):
    no_server = False
    caps = None
    while args and args[0] != "--":
        a = args.pop(0)
        if a == "--no-server":
            no_server = True
        elif a == "--capabilities":
            caps = args.pop(0)
        else:
            sys.exit("with_private_bus: unknown option " + a)
    if not args:
        sys.exit("with_private_bus: no command")
    command = args[1:]
    tmp = tempfile.mkdtemp(prefix="velko-bus-")
    env = dict(os.environ)
    server = None
    try:
        if not no_server:
            control = os.path.join(tmp, "notify.sock")
            ready = os.path.join(tmp, "ready")
            cmd = ["/usr/bin/python3", SERVER, "--control", control, "--ready-file", ready]
            if caps is not None:
                cmd += ["--capabilities", caps]
            server = subprocess.Popen(cmd)
            deadline = time.monotonic() + 60  # a safety net; the server is ready within a second
            while not os.path.exists(ready):
                if server.poll() is not None or time.monotonic() > deadline:
                    sys.exit("with_private_bus: the notification server did not start")
                time.sleep(0.02)
            env["VELKO_NOTIFY_CONTROL"] = control
        return subprocess.call(command, env=env)
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if args and args[0] == INNER:
        sys.exit(inner(args[1:]))
    runner = shutil.which("dbus-run-session")
    if runner is None:
        sys.exit("with_private_bus: dbus-run-session is not installed")
    os.execv(runner, [runner, "--", "/usr/bin/python3", os.path.abspath(__file__), INNER] + args)


if __name__ == "__main__":
    main()
