"""A private mount namespace for running the real executables with the system's fixed paths.

`enter()` re-runs the calling script under `unshare --mount` (once); `mount_private_dirs()` then
puts a tmpfs over /etc/velko, /var/lib/velko and /var/log/velko. Where such a folder does not
exist on the host, an overlay on its parent (upper layer in a scratch folder) lets it exist inside
the namespace only, so the host's own files are never touched.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

PRIVATE_DIRS = ["/etc/velko", "/var/lib/velko", "/var/log/velko"]
INSIDE = "VELKO_PRIVATE_NS"
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the process that started it ends, however
    that ends (a test runner's kill on a time-out included), so no child outlives its test."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the parent ended before the request took effect
        os._exit(1)


def enter(skip_code=77, net=False, pids=False):
    """With `net`, also a private network namespace whose loopback is up (fixed ports do not clash).
    With `pids`, also a private process namespace with its own /proc: what reads the process table
    sees only this run's processes, not those of tests running beside it. The script then runs as
    the namespace's first process, and everything it started ends with it."""
    if os.environ.get(INSIDE) == "1":
        if net:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None or (net and shutil.which("ip") is None):
        print("skipped: needs root, unshare (and ip) for the private namespaces")
        sys.exit(skip_code)
    env = dict(os.environ, **{INSIDE: "1"})
    flags = ["--mount", "--propagation", "private"] + (["--net"] if net else [])
    if pids:
        # --kill-child: the namespace ends with unshare, which ends with this process.
        flags += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    r = subprocess.run(["unshare"] + flags + [sys.executable] + sys.argv, env=env, preexec_fn=die_with_parent)
    sys.exit(r.returncode)


def mount_private_dirs(scratch, dirs=PRIVATE_DIRS):
    if os.environ.get(INSIDE) != "1":
        raise RuntimeError("not inside the private mount namespace")
    for d in dirs:
        parent = os.path.dirname(d)
        if not os.path.isdir(d):
            up, work = tempfile.mkdtemp(dir=scratch), tempfile.mkdtemp(dir=scratch)
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            f"lowerdir={parent},upperdir={up},workdir={work}", parent], check=True)
            os.mkdir(d)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
    if "/etc/velko" in dirs:
        # The programs use the simulated operating system's extension requests and network
        # configurations here, not the system bus's privileged service.
        with open("/etc/velko/simulated-os", "w") as f:
            f.write("simulated\n")
        os.chmod("/etc/velko/simulated-os", 0o644)
