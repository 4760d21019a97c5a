"""What the end-to-end scripts share: waiting on a condition, temporary folders, ending a child
process, a child's JSON lines, the stand-in daemon run as a child with its control socket, and
running a script's unittest cases so that ctest tells a skip from a pass.

Every wait is on a condition that real processes bring about, with a generous deadline as a
safety net only; nothing here sleeps for a fixed time to let something happen.
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDIN_DIR = os.environ.get("STANDIN_DAEMON") or os.path.join(ROOT, "tools", "standin-daemon")
if STANDIN_DIR not in sys.path:
    sys.path.insert(0, STANDIN_DIR)

from velko_standin.client import Control  # noqa: E402
from velko_standin.private_ns import die_with_parent  # noqa: E402,F401  (for the scripts' own children)

DEADLINE = 60.0
SKIP = 77  # the exit status that the end-to-end tests' SKIP_RETURN_CODE makes ctest show as skipped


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


# Held by every test that runs the real endpoint extension, for as long as the test runs.
REAL_EXTENSION_LOCK = "/run/lock/velko-real-endpoint-extension.lock"


def hold_real_extension_lock(test):
    """Waits until no other real endpoint extension runs on this machine, and keeps it so until
    `test` ends (taken before anything it starts, released after everything it cleans up).

    An extension's BPF programs see every process of the machine: its cold start and its Scout
    recognise another test's agent look-alike as an agent, and while its enforcing exec policy is
    armed its kernel stop kills that agent's execs of images it does not hold (a memfd, the other
    test's own tmpfs). ctest's RESOURCE_LOCK keeps the tests of one run apart; this lock keeps apart
    those of runs that share the machine (the suite of another build or another checkout)."""
    os.makedirs(os.path.dirname(REAL_EXTENSION_LOCK), exist_ok=True)
    fd = os.open(REAL_EXTENSION_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.stderr.write("waiting for another run's real endpoint extension on this machine (%s)\n"
                         % REAL_EXTENSION_LOCK)
        sys.stderr.flush()
        fcntl.flock(fd, fcntl.LOCK_EX)
    test.addCleanup(os.close, fd)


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


class JsonLines:
    """A child's JSON lines on its standard output, collected by a thread as they come (lines
    that are not JSON are passed over). `lines` and `cond` may be read under `cond`."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(obj)
                self.cond.notify_all()

    def mark(self):
        """The number of lines so far: a `since` for the next wait."""
        with self.cond:
            return len(self.lines)

    def wait(self, predicate, since=0, timeout=DEADLINE):
        """(index, line) of the first line from index `since` on that satisfies the predicate,
        waiting for it until the deadline; nothing then."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(since, len(self.lines)):
                    if predicate(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def unittest_main():
    """Runs the script's unittest cases (those named on the command line, else all) and gives the
    exit status for ctest: 1 when one failed or none ran, SKIP when every one that ran was
    skipped (each reason printed first), so that ctest shows a skip as skipped and never as
    passed, and 0 otherwise."""
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test ran", flush=True)
        return 1
    if len(result.skipped) == result.testsRun:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test.id(), reason), flush=True)
        return SKIP
    return 0


def read_json_lines(path):
    """The JSON objects of a file that another process appends one line each to: the whole lines it
    had when read (empty if it does not exist yet). A last line without its newline is still being
    written, and is left for the next call.

    The file is read once, to the end it had then: iterating it line by line would go on past a
    half-written last line and take the rest of that line, written meanwhile, as a line of its own.
    Bytes, so that a character cut by the half-written line is never decoded."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in data.split(b"\n")[:-1] if line.strip()]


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
        """The daemon's log, one JSON object a line (empty before the first line). A last line
        without its newline is still being written, and is left for the next call.

        The file is read once, to the end it had then: iterating it line by line would go on
        past a half-written last line and take the rest of that line, written meanwhile, as a
        line of its own."""
        return read_json_lines(self.log)

    def flow_records(self, type_=None):
        """(log entry, record) of every record the daemon logged, optionally of one type."""
        out = []
        for e in self.events():
            if e.get("event") != "record":
                continue
            rec = e.get("record") if isinstance(e.get("record"), dict) else None
            if rec is None and "payload" in e:
                try:
                    rec = json.loads(e["payload"])
                except ValueError:
                    rec = None
            if rec is not None and (type_ is None or rec.get("type") == type_):
                out.append((e, rec))
        return out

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


def cgroup2_root():
    """Where the unified cgroup hierarchy is mounted, or None."""
    with open("/proc/self/mounts") as f:
        for line in f:
            parts = line.split()
            if len(parts) > 2 and parts[2] == "cgroup2":
                return parts[1]
    return None


def _remove_stale_cgroups(root, prefix):
    """The cgroups of this prefix left by runs that were killed before they could remove theirs
    (their maker, whose pid the name holds, is gone): removed when empty, never otherwise."""
    for name in os.listdir(root):
        m = re.fullmatch(re.escape(prefix) + r"-(\d+)-\d+", name)
        if not m or os.path.exists("/proc/" + m.group(1)):
            continue
        path = os.path.join(root, name)
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                if f.read().strip():
                    continue
            os.rmdir(path)  # refused while it holds a process or a cgroup of its own
        except OSError:
            pass


def make_cgroup(test, prefix="velko-e2e"):
    """A cgroup of the test's own under the cgroup2 root, removed when the test ends (after the
    cleanups registered later, which end the processes in it). Kernel hooks that a test attaches
    go on this cgroup only, so they see only the test's processes."""
    root = cgroup2_root()
    if root is None:
        raise unittest.SkipTest("no cgroup2 hierarchy mounted")
    _remove_stale_cgroups(root, prefix)
    path = os.path.join(root, f"{prefix}-{os.getpid()}-{len(os.listdir(root))}")
    os.mkdir(path)

    def remove():
        # Processes that are still in it (a child that outlived its test) move to the root.
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                for pid in f.read().split():
                    with open(os.path.join(root, "cgroup.procs"), "w") as r:
                        r.write(pid)
        except OSError:
            pass
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(path)
                return
            except FileNotFoundError:
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
    test.addCleanup(remove)
    return path


def in_cgroup(path):
    """For Popen's preexec_fn: the child joins the cgroup before it runs anything (and dies with
    its parent)."""
    def enter():
        with open(os.path.join(path, "cgroup.procs"), "w") as f:
            f.write("0")
        die_with_parent()
    return enter


class RemoteNamespace:
    """A second network namespace, joined to the calling process's own (a private one of the test)
    by a veth pair: LOCAL_V4/LOCAL_V6 here, REMOTE_V4/REMOTE_V6 there. It lives as long as its
    holder process, which ends with the test; `run` starts a program inside it."""

    LOCAL_V4, REMOTE_V4 = "10.77.0.1", "10.77.0.2"
    LOCAL_V6, REMOTE_V6 = "fd77::1", "fd77::2"

    def __init__(self, test, name="velko-r"):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], preexec_fn=die_with_parent)
        test.addCleanup(end_process, self.holder)
        pid = str(self.holder.pid)
        wait_until(lambda: os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                   "the remote network namespace")
        here, there = name + "0", name + "1"
        for argv in (["ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns", pid],
                     ["ip", "addr", "add", self.LOCAL_V4 + "/24", "dev", here],
                     ["ip", "-6", "addr", "add", self.LOCAL_V6 + "/64", "dev", here, "nodad"],
                     ["ip", "link", "set", here, "up"]):
            self._ip(argv)
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", self.REMOTE_V4 + "/24", "dev", there],
                     ["ip", "-6", "addr", "add", self.REMOTE_V6 + "/64", "dev", there, "nodad"],
                     ["ip", "link", "set", there, "up"]):
            self._ip(["nsenter", "-t", pid, "-n"] + argv)
        self.pid = pid

    @staticmethod
    def _ip(argv):
        # A failure says what ip said (its exit status alone does not tell which error it was).
        p = subprocess.run(argv, capture_output=True, text=True)
        if p.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: exit {p.returncode}: {p.stderr.strip()} "
                                 f"(links here: {subprocess.run(['ip', '-br', 'link'], capture_output=True, text=True).stdout.strip()!r})")

    def argv(self, argv):
        return ["nsenter", "-t", self.pid, "-n"] + list(argv)

    def run(self, test, argv, **kw):
        """A program inside the namespace, ended when the test ends."""
        kw.setdefault("preexec_fn", die_with_parent)
        proc = subprocess.Popen(self.argv(argv), **kw)
        test.addCleanup(end_process, proc)
        return proc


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
