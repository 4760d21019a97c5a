"""What the end-to-end scripts share: waiting on a condition, temporary folders, ending a child
process, and the stand-in daemon run as a child with its control socket.

Every wait is on a condition that real processes bring about, with a generous deadline as a
safety net only; nothing here sleeps for a fixed time to let something happen.
"""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDIN_DIR = os.environ.get("STANDIN_DAEMON") or os.path.join(ROOT, "tools", "standin-daemon")
if STANDIN_DIR not in sys.path:
    sys.path.insert(0, STANDIN_DIR)

from velko_standin.client import Control  # noqa: E402
from velko_standin.private_ns import die_with_parent  # noqa: E402,F401  (for the scripts' own children)

DEADLINE = 60.0


def poll_until(predicate, timeout=DEADLINE, step=0.02):
    """The predicate's first true value, or its last value once the deadline has passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def wait_until(predicate, what, timeout=DEADLINE, step=0.02):
    """The predicate's first true value; an AssertionError naming `what` at the deadline."""
    value = poll_until(predicate, timeout, step)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


def temp_folder(prefix="velko-e2e-", test=None):
    """A new folder under /tmp (short, so Unix socket paths inside it fit). Given a unittest case,
    the folder is removed when the test ends; otherwise the caller removes it (remove_folder)."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    if test is not None:
        test.addCleanup(remove_folder, path)
    return path


def remove_folder(path):
    shutil.rmtree(path, ignore_errors=True)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def end_process(proc, ask=None, timeout=10):
    """Asks the process to end (or terminates it) and kills it if it has not ended in time."""
    try:
        if ask is None:
            proc.terminate()
        else:
            ask()
    except OSError:
        pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class StandinDaemon:
    """tools/standin-daemon as a child process: the event socket, its control socket and its log.

    `ready` is an extra condition on the daemon (for example that its relay listens) waited for
    after the control socket appears."""

    def __init__(self, folder, secret_file, extra=(), socket_path=None, control_path=None, log=None, ready=None,
                 program=None):
        self.socket = socket_path or os.path.join(folder, "d.sock")
        self.control_path = control_path or os.path.join(folder, "ctl.sock")
        self.log = log or os.path.join(folder, "daemon.jsonl")
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        self.proc = subprocess.Popen(
            [sys.executable, program or os.path.join(STANDIN_DIR, "standin_daemon.py"), "--socket", self.socket,
             "--secret-file", secret_file, "--control", self.control_path, "--log", self.log, *extra],
            preexec_fn=die_with_parent)
        wait_until(lambda: os.path.exists(self.control_path), "the daemon's control socket")
        if ready is not None:
            wait_until(lambda: ready(self), "the daemon to be ready")
        self.ctl = Control(self.control_path)

    def __call__(self, cmd, **args):
        return self.ctl(cmd, **args)

    def wait(self, counter, at_least, timeout=DEADLINE):
        reply = self("wait", counter=counter, at_least=at_least, timeout=timeout)
        if not reply["ok"]:
            raise AssertionError("daemon: %s stayed below %d: %s" % (counter, at_least, reply["counters"]))
        return reply["counters"]

    def records(self):
        """What the daemon keeps of the records it received, in order."""
        return self("records")["records"]

    def events(self):
        """The daemon's log, one JSON object a line (empty before the first line)."""
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def send_control(self, body, **extra):
        reply = self("send_control", body=body, **extra)
        if not reply["ok"]:
            raise AssertionError("daemon could not send: %r" % reply)

    def stop(self):
        def shutdown():
            try:
                self("shutdown")
            except (OSError, ValueError):
                self.proc.terminate()
        end_process(self.proc, shutdown)
        self.ctl.close()


class SimKernel:
    """velko-sim-kernel (the simulated kernel) driven one script line at a time."""

    def __init__(self, program, socket_path, refuse=None):
        args = [program, "--socket", socket_path]
        if refuse is not None:
            args += ["--refuse", str(refuse)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     preexec_fn=die_with_parent)
        first = json.loads(self.proc.stdout.readline())
        assert "listening" in first, first

    def step(self, **op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the simulated kernel ended at %r" % (op,))
        return json.loads(line)

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=30)


# The simulated operating system's state files (tools run in the private mount namespace).
NE_STATE = "/var/lib/velko/simulated-os/ne-preferences.json"
SYSEXT_STATE = "/var/lib/velko/simulated-os/system-extensions.json"
CONTROL = "/etc/velko/ne-control"


def read_state(path):
    """The simulated system's document, read under its lock as the C++ side does."""
    try:
        with open(path + ".lock", "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(path) as f:
                return json.load(f)
    except (OSError, ValueError):
        return {}


def write_state(path, document):
    with open(path + ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        tmp = path + ".e2e"
        with open(tmp, "w") as f:
            json.dump(document, f)
        os.chmod(tmp, 0o600)
        os.rename(tmp, path)


def proxies():
    return read_state(NE_STATE).get("proxies", [])


def filter_config():
    return read_state(NE_STATE).get("filter")


def proxy_running():
    return bool([x for x in proxies() if x.get("enabled") and x.get("status") == 3])


def proxy_stopped():
    return bool(proxies()) and not proxies()[0].get("enabled") and proxies()[0].get("status") == 1


def write_control(action):
    """The panic-button control file, root-owned, replaced whole as the outside tool does."""
    tmp = CONTROL + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"action": action}, f)
    os.chmod(tmp, 0o644)
    os.rename(tmp, CONTROL)


class GrowingLog:
    """A child's output file, read as it grows."""

    def __init__(self, path):
        self.path = path

    def text(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def mark(self):
        return len(self.text())

    def since(self, mark):
        return self.text()[mark:]

    def wait(self, needle, mark=0, timeout=DEADLINE):
        return poll_until(lambda: needle in self.since(mark), timeout)
