#!/usr/bin/env python3
"""Starts a small real process tree and reports its pids as one JSON line on standard output:

  this process (the root)
  +- sleep                      an ordinary child
  +- bash -c 'sleep ...; exit'  its own session leader on a fresh pseudo-terminal (pty.fork
     +- sleep                   calls setsid and takes the terminal as its controlling one)

Everything is killed when standard input closes.
"""
import json
import os
import pty
import signal
import subprocess
import sys
import time


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


plain = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL)
shell, master = pty.fork()
if shell == 0:
    os.execvp("bash", ["bash", "-c", "sleep 600; exit 0"])

deadline = time.monotonic() + 30
below = []
while not below and time.monotonic() < deadline:
    # bash must have exec'd (its name) and started its child.
    try:
        with open(f"/proc/{shell}/comm") as f:
            named = f.read().strip() == "bash"
    except OSError:
        named = False
    below = children_of(shell) if named else []
    if not below:
        time.sleep(0.01)

print(json.dumps({"root": os.getpid(), "plain": plain.pid, "shell": shell,
                  "below_shell": below[0] if below else 0}), flush=True)
sys.stdin.read()
for pid in [plain.pid, shell] + below:
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
plain.wait()
os.waitpid(shell, 0)
