"""The real systemd as PID 1 of private namespaces, for tests of units, packages and services.

`Boot(state)` starts systemd 252 in container mode inside private PID, mount, UTS, IPC, network
and cgroup namespaces, with a target of the test's own as the only thing it starts. Everything it
writes lands in overlays whose upper folders live in the state folder: /etc, /var and /usr (which
holds /usr/lib/systemd/system and /usr/share/polkit-1/actions). Nothing of the machine's own
starts: every generator and systemd-remount-fs.service are masked, and every *.wants folder of
/etc/systemd/system and /usr/lib/systemd/system is empty and opaque in its upper folder. The
system bus and polkitd are the real ones, started on demand.

Booting again on the same state folder is a reboot: what was installed, enabled or written stays.
`stop()` ends the namespace and checks that the host's mount table and cgroup folders are as
they were. Every step has a time limit; the host's own systemd is never spoken to.

    with Boot(state_folder, users=[("alice", 2001)]) as ns:
        ns.run(["systemctl", "is-active", "dbus.service"])
        ns.run(["id"], user="alice")
        ns.install_debs(["/path/velko_1.0_amd64.deb"])
        ns.wait_unit("some.service", "active")
"""
import ctypes
import os
import pty
import re
import shlex
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

PR_SET_PDEATHSIG = 1
SYSTEMD = "/lib/systemd/systemd"
TARGET = "velko-test.target"
BOOT_TIMEOUT = 60.0
# The checkout these tests run from, which the namespace must see wherever it lies.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
STOP_TIMEOUT = 15.0
RUN_TIMEOUT = 120.0
OVERLAYS = ["/etc", "/var", "/usr"]
CGROUP_HIERARCHIES = ["/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"]
# Capabilities the tests never need inside; the extensions keep CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN.
DROPPED_CAPS = ["sys_module", "sys_boot", "sys_time", "sys_rawio", "mac_admin", "mac_override", "syslog",
                "wake_alarm", "sys_pacct", "mknod"]
# Units of the machine whose start inside would be wrong or slow; they are masked in /etc.
MASKED_UNITS = ["systemd-remount-fs.service", "getty@.service", "console-getty.service",
                "systemd-logind.service", "systemd-journald-audit.socket", "systemd-udevd.service",
                "systemd-udevd-control.socket", "systemd-udevd-kernel.socket", "systemd-networkd.service",
                "systemd-resolved.service", "systemd-timesyncd.service", "cron.service",
                "systemd-tmpfiles-setup-dev.service", "systemd-sysctl.service", "systemd-modules-load.service",
                "kmod-static-nodes.service", "systemd-binfmt.service", "proc-sys-fs-binfmt_misc.automount",
                "sys-kernel-debug.mount", "sys-kernel-tracing.mount", "sys-kernel-config.mount",
                "sys-fs-fuse-connections.mount", "dev-hugepages.mount", "dev-mqueue.mount", "tmp.mount",
                "systemd-random-seed.service", "systemd-machine-id-commit.service", "systemd-firstboot.service",
                "systemd-hwdb-update.service", "systemd-update-utmp.service", "systemd-journal-flush.service",
                "systemd-pstore.service", "systemd-boot-system-token.service", "ldconfig.service"]

BOOT_SCRIPT = r"""
set -eu
S="$1"; TTY="$2"
mount --make-rprivate /
# PID 1 would otherwise write machine-wide settings (core_pattern, fs.file-max, ...).
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
for d in etc var usr; do
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$S/$d.upper,workdir=$S/$d.work" "/$d"
done
# A private /dev: the usual nodes, a devpts of its own, the test's pty as the console.
D="$S/dev"
mount -t tmpfs -o mode=755,nosuid tmpfs "$D"
mknod -m 666 "$D/null" c 1 3; mknod -m 666 "$D/zero" c 1 5; mknod -m 666 "$D/full" c 1 7
mknod -m 666 "$D/random" c 1 8; mknod -m 666 "$D/urandom" c 1 9; mknod -m 666 "$D/tty" c 5 0
mkdir "$D/pts" "$D/shm" "$D/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$D/pts"
ln -s pts/ptmx "$D/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$D/shm"
touch "$D/console"; mount --bind "$TTY" "$D/console"
ln -s /proc/self/fd "$D/fd"; ln -s /proc/self/fd/0 "$D/stdin"
ln -s /proc/self/fd/1 "$D/stdout"; ln -s /proc/self/fd/2 "$D/stderr"
mount --move "$D" /dev
# (after the state folder's last use: it may lie under /tmp)
# A checkout under /tmp or /run (its programs, its stand-in daemon) stays where it is: set aside
# on /mnt while the fresh folders are mounted, then moved back.
case "$KEEP" in /tmp/*|/run/*) mount --rbind "$KEEP" /mnt ;; *) KEEP="" ;; esac
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
if [ -n "$KEEP" ]; then mkdir -p "$KEEP"; mount --move /mnt "$KEEP"; fi
# /sys read-only; the cgroup hierarchies systemd needs, rooted at the test's own cgroup.
mount --rbind /sys /sys
mount -o remount,bind,ro /sys
mount -t tmpfs -o mode=755,nosuid,nodev,noexec tmpfs /sys/fs/cgroup
mkdir /sys/fs/cgroup/unified /sys/fs/cgroup/systemd
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup/unified
mount -t cgroup -o none,name=systemd,nosuid,nodev,noexec cgroup /sys/fs/cgroup/systemd
mount -o remount,ro,nosuid,nodev,noexec,mode=755 /sys/fs/cgroup
# The root read-only in this namespace alone (a bind remount; a plain remount would be the host's).
mount -o remount,bind,ro /
exec setpriv --bounding-set "$DROP" env -i container=other \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$SYSTEMD" --unit="$TARGET" \
  --log-target=console --show-status=no
"""

TARGET_UNIT = """[Unit]
Description=Velko test boot
Requires=dbus.socket dbus.service
After=dbus.socket dbus.service
Wants=multi-user.target systemd-journald.socket systemd-journald-dev-log.socket
AllowIsolate=yes
"""

BUS_DROPIN = """[Unit]
DefaultDependencies=no
Conflicts=shutdown.target
Before=shutdown.target
"""


def available():
    """Why this machine cannot boot the namespace, or None when it can."""
    if os.geteuid() != 0:
        return "needs root (private namespaces, overlays and cgroups)"
    for tool in ("unshare", "nsenter", "setpriv", "mount"):
        if shutil.which(tool) is None:
            return "needs " + tool
    if not os.access(SYSTEMD, os.X_OK):
        return "needs systemd at " + SYSTEMD
    for h in CGROUP_HIERARCHIES:
        if not os.path.isdir(h):
            return "needs the cgroup hierarchy " + h
    return None


def host_mounts():
    """The host's mount table as a set of (mount point, filesystem type, source)."""
    out = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            mp = left.split()[4]
            fs, src = right.split()[:2]
            out.add((mp, fs, src))
    return out


def _cgroup_folders():
    out = set()
    for h in CGROUP_HIERARCHIES:
        for root, dirs, _ in os.walk(h):
            for d in dirs:
                out.add(os.path.join(root, d))
    return out


def _rmdir_tree(top):
    """Removes an empty cgroup folder and the empty folders inside it, depth-first."""
    for root, dirs, _ in os.walk(top, topdown=False):
        for d in dirs:
            try:
                os.rmdir(os.path.join(root, d))
            except OSError:
                pass
    os.rmdir(top)


def _remove_stale_cgroups():
    """The cgroup folders of boots whose test was killed before it could remove them (the
    namespace ended with it: they are empty)."""
    for h in CGROUP_HIERARCHIES:
        for name in os.listdir(h):
            m = re.fullmatch(r"velko-ns-(\d+)-\d+", name)
            if m and not os.path.exists("/proc/" + m.group(1)):
                try:
                    _rmdir_tree(os.path.join(h, name))
                except OSError:
                    pass


class BootError(AssertionError):
    pass


class Boot:
    """One boot of the namespace on `state` (a folder the caller owns; created when missing).

    users: (name, uid[, extra groups]) made on the first boot on that state: each a user with a
    group of the same name and number, its home /var/lib/velko-test-home/NAME (the root is
    read-only inside), and membership of the extra groups named."""

    def __init__(self, state, users=(), boot_timeout=BOOT_TIMEOUT):
        self.state = os.path.abspath(state)
        self.users = list(users)
        self.boot_timeout = boot_timeout
        self.name = "velko-ns-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 1000000)
        self.proc = None
        self.pid = None
        self.console = []
        self._console_lock = threading.Lock()
        self._mounts_before = None
        self._cgroups_before = None

    # --- life ---------------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        reason = available()
        if reason:
            raise unittest.SkipTest(reason)
        self._prepare_state()
        _remove_stale_cgroups()
        self._mounts_before = host_mounts()
        self._cgroups_before = _cgroup_folders()
        cgroups = [os.path.join(h, self.name) for h in CGROUP_HIERARCHIES]
        for c in cgroups:
            os.mkdir(c)
        self._cgroups = cgroups
        master, slave = pty.openpty()
        tty = os.ttyname(slave)
        script = os.path.join(self.state, "boot.sh")
        with open(script, "w") as f:
            f.write(BOOT_SCRIPT)

        def enter_cgroups():
            for c in cgroups:
                with open(os.path.join(c, "cgroup.procs"), "w") as f:
                    f.write("0")
            os.setsid()
            # Ends with the test however the test ends (a runner's kill on a time-out included);
            # unshare's --kill-child then takes the namespace's PID 1, and everything inside, along.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD": SYSTEMD, "TARGET": TARGET,
               "DROP": ",".join("-" + c for c in DROPPED_CAPS), "KEEP": CHECKOUT}
        try:
            self.proc = subprocess.Popen(
                ["unshare", "--kill-child", "--pid", "--fork", "--mount", "--mount-proc", "--uts", "--ipc",
                 "--net", "--cgroup", "--propagation", "private", "bash", script, self.state, tty],
                stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=enter_cgroups, close_fds=True)
        finally:
            os.close(slave)
        self._master = master
        threading.Thread(target=self._read_console, daemon=True).start()
        try:
            self.pid = self._wait_for_pid1()
            self.wait_running()
        except BaseException:
            self.stop(check=False)
            raise

    def _read_console(self):
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError:
                break
            if not data:
                break
            with self._console_lock:
                self.console.append(data.decode("utf-8", "replace"))

    def console_text(self):
        with self._console_lock:
            return "".join(self.console)

    def _wait_for_pid1(self):
        deadline = time.monotonic() + self.boot_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BootError("the namespace ended at its start (status %s):\n%s"
                                % (self.proc.returncode, self.console_text()[-4000:]))
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = f.read().split()
                if kids:
                    pid = int(kids[0])
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() == "systemd":
                            return pid
            except OSError:
                pass
            time.sleep(0.05)
        raise BootError("systemd did not start in %.0f s:\n%s" % (self.boot_timeout, self.console_text()[-4000:]))

    def wait_running(self, timeout=None):
        """systemctl is-system-running --wait: 'running', or 'degraded' with the failed units
        named in the error."""
        deadline = time.monotonic() + (timeout or self.boot_timeout)
        while True:
            # 'offline' until the manager listens on its private socket.
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                         timeout=max(1.0, deadline - time.monotonic()))
            state = r.stdout.strip()
            if state not in ("offline", "") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if state != "running":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False).stdout
            raise BootError("the namespace's system is %r, not running (%s); failed units:\n%s\nconsole:\n%s"
                            % (state, r.stderr.strip(), failed, self.console_text()[-4000:]))
        return state

    def stop(self, check=True):
        """Ends the namespace (systemctl exit, then SIGKILL), removes the test's cgroup folders
        and, with `check`, fails when the host's mount table or cgroup folders changed."""
        if self.proc is None:
            return
        if self.proc.poll() is None and self.pid is not None:
            try:
                subprocess.run(self._nsenter(["systemctl", "exit", "0"]), timeout=STOP_TIMEOUT,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
        try:
            self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            # unshare ignores SIGTERM; --kill-child takes the namespace's PID 1 with it.
            self.proc.kill()
            self.proc.wait(STOP_TIMEOUT)
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc = None
        self.pid = None
        try:
            os.close(self._master)
        except OSError:
            pass
        leftovers = self._remove_cgroups()
        if check:
            problems = []
            if leftovers:
                problems.append("cgroup folders left: %s" % leftovers)
            now = host_mounts()
            added = {m for m in now - self._mounts_before if self._could_be_ours(m[0])}
            removed = {m for m in self._mounts_before - now if self._could_be_ours(m[0])}
            if added or removed:
                problems.append("host mounts changed: added %s, removed %s" % (sorted(added), sorted(removed)))
            ours = {c for c in _cgroup_folders() - self._cgroups_before if self.name in c}
            if ours:
                problems.append("cgroup folders of the namespace still on the host: %s" % sorted(ours))
            if problems:
                raise BootError("; ".join(problems))

    def _could_be_ours(self, mount_point):
        """Whether a mount point is one the boot mounts on (inside) or under its state folder:
        other tests of the machine may mount elsewhere on the host meanwhile."""
        ours = ("/", "/etc", "/var", "/usr", "/run", "/tmp", "/dev", "/sys", "/proc")
        return (mount_point in ours or mount_point.startswith(("/dev/", "/sys/fs/cgroup", "/proc/sys")) or
                mount_point.startswith(self.state + "/"))

    def _remove_cgroups(self):
        left = []
        deadline = time.monotonic() + STOP_TIMEOUT
        for top in self._cgroups:
            while os.path.isdir(top):
                # Depth-first: the folders systemd made inside go before their parents.
                for root, dirs, _ in os.walk(top, topdown=False):
                    for d in dirs:
                        try:
                            os.rmdir(os.path.join(root, d))
                        except OSError:
                            pass
                try:
                    os.rmdir(top)
                except FileNotFoundError:
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        left.append(top)
                        break
                    time.sleep(0.05)
        return left

    # --- state ----------------------------------------------------------------------------------

    def _prepare_state(self):
        os.makedirs(self.state, exist_ok=True)
        os.makedirs(os.path.join(self.state, "dev"), exist_ok=True)
        first = not os.path.exists(os.path.join(self.state, "etc.upper"))
        for d in OVERLAYS:
            n = d.strip("/")
            os.makedirs(os.path.join(self.state, n + ".upper"), exist_ok=True)
            work = os.path.join(self.state, n + ".work")
            # The work folder must be empty at each mount; what the last boot left there is scratch.
            if os.path.isdir(work):
                subprocess.run(["rm", "-rf", "--one-file-system", work], check=True, timeout=RUN_TIMEOUT)
            os.makedirs(work)
        if first:
            self._write_quiet_system()
            self._add_users()

    def _upper(self, host_path):
        for d in OVERLAYS:
            if host_path == d or host_path.startswith(d + "/"):
                return os.path.join(self.state, d.strip("/") + ".upper", host_path[len(d) + 1:])
        raise ValueError("not in an overlay: " + host_path)

    def _put(self, host_path, text, mode=0o644):
        path = self._upper(host_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def _write_quiet_system(self):
        etc_system = "/etc/systemd/system"
        self._put(os.path.join(etc_system, TARGET), TARGET_UNIT)
        for unit in ("dbus.service", "dbus.socket", "polkit.service"):
            self._put(os.path.join(etc_system, unit + ".d", "velko-test.conf"), BUS_DROPIN)
        for gen_dir in ("/usr/lib/systemd/system-generators", "/etc/systemd/system-generators"):
            names = os.listdir(gen_dir) if os.path.isdir(gen_dir) else []
            up = self._upper("/etc/systemd/system-generators")
            os.makedirs(up, exist_ok=True)
            for n in names:
                link = os.path.join(up, n)
                if not os.path.lexists(link):
                    os.symlink("/dev/null", link)
        for unit in MASKED_UNITS:
            link = self._upper(os.path.join(etc_system, unit))
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.lexists(link):
                os.symlink("/dev/null", link)
        for folder in (etc_system, "/usr/lib/systemd/system"):
            for n in os.listdir(folder):
                if n.endswith(".wants") and os.path.isdir(os.path.join(folder, n)):
                    up = self._upper(os.path.join(folder, n))
                    os.makedirs(up, exist_ok=True)
                    os.setxattr(up, "trusted.overlay.opaque", b"y")
        # A policy-rc.d of the machine (a container image's "start no service" answer) would keep
        # the maintainer scripts from starting or stopping anything: inside, it is whited out.
        if os.path.lexists("/usr/sbin/policy-rc.d"):
            whiteout = self._upper("/usr/sbin/policy-rc.d")
            os.makedirs(os.path.dirname(whiteout), exist_ok=True)
            if not os.path.lexists(whiteout):
                os.mknod(whiteout, stat.S_IFCHR | 0o000, os.makedev(0, 0))
        # A machine id of the namespace's own (systemd would otherwise make a transient one).
        self._put("/etc/machine-id", "%032x\n" % int.from_bytes(os.urandom(16), "big"), 0o444)

    def _add_users(self):
        if not self.users:
            return
        files = {}
        for n in ("passwd", "group", "shadow", "gshadow"):
            with open("/etc/" + n) as f:
                files[n] = f.read()
            if files[n] and not files[n].endswith("\n"):
                files[n] += "\n"
        for user in self.users:
            name, uid = user[0], int(user[1])
            groups = list(user[2]) if len(user) > 2 else []
            files["passwd"] += "%s:x:%d:%d:%s:/var/lib/velko-test-home/%s:/bin/sh\n" % (name, uid, uid, name, name)
            files["group"] += "%s:x:%d:\n" % (name, uid)
            files["shadow"] += "%s:*:19000:0:99999:7:::\n" % name
            files["gshadow"] += "%s:!::\n" % name
            for g in groups:
                lines = files["group"].splitlines()
                lines = [ln + ("," if not ln.endswith(":") else "") + name if ln.split(":")[0] == g else ln
                         for ln in lines]
                files["group"] = "\n".join(lines) + "\n"
            home = self._upper("/var/lib/velko-test-home/" + name)
            os.makedirs(home, exist_ok=True)
            os.chown(home, uid, uid)
            os.chmod(home, 0o700)
        for n, mode in (("passwd", 0o644), ("group", 0o644), ("shadow", 0o640), ("gshadow", 0o640)):
            self._put("/etc/" + n, files[n], mode)
            if n in ("shadow", "gshadow"):
                st = os.stat("/etc/" + n)
                os.chown(self._upper("/etc/" + n), 0, st.st_gid)

    # --- use ------------------------------------------------------------------------------------

    def _nsenter(self, argv, user=None):
        cmd = ["nsenter", "-t", str(self.pid), "-a"]
        if user is not None:
            cmd += ["setpriv", "--reuid", str(user), "--regid", str(user), "--init-groups", "--reset-env"]
        return cmd + list(argv)

    def run(self, argv, user=None, check=True, timeout=RUN_TIMEOUT, input=None, env=None):
        """A command inside the namespace (as root, or as `user`: a name or uid), its output
        captured as text. With `check`, a non-zero exit fails with both outputs."""
        if self.pid is None:
            raise BootError("the namespace is not running")
        if env:
            argv = ["env"] + ["%s=%s" % kv for kv in env.items()] + list(argv)
        try:
            r = subprocess.run(self._nsenter(argv, user), capture_output=True, text=True, timeout=timeout,
                               input=input, stdin=None if input is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            raise BootError("timed out after %.0f s: %s" % (timeout, shlex.join(argv))) from e
        if check and r.returncode != 0:
            raise BootError("%s exited %d\nstdout:\n%s\nstderr:\n%s"
                            % (shlex.join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def popen(self, argv, user=None, **kw):
        """A command inside the namespace as a child of the test (the caller ends it)."""
        return subprocess.Popen(self._nsenter(argv, user), **kw)

    def sh(self, script, user=None, check=True, timeout=RUN_TIMEOUT):
        return self.run(["sh", "-c", script], user=user, check=check, timeout=timeout)

    def path(self, inside):
        """Where a path inside the namespace is seen from the host (through PID 1's root)."""
        return "/proc/%d/root%s" % (self.pid, inside)

    def write(self, inside, text, mode=0o644, owner=(0, 0)):
        """Writes a file inside the namespace (its folders made as needed), atomically."""
        data = text.encode() if isinstance(text, str) else text
        folder = os.path.dirname(inside)
        self.run(["mkdir", "-p", folder])
        tmp = inside + ".velko-test-tmp"
        self.run(["sh", "-c", 'cat > "$1" && chown "$2" "$1" && chmod "$3" "$1" && mv -f "$1" "$4"', "sh", tmp,
                  "%d:%d" % owner, "%o" % mode, inside], input=data.decode("latin-1"))

    def read(self, inside):
        return self.run(["cat", inside]).stdout

    def exists(self, inside):
        return self.run(["test", "-e", inside], check=False).returncode == 0

    def install_debs(self, debs, timeout=RUN_TIMEOUT):
        """Installs .deb files inside with apt-get (offline: the namespace has no network, so their
        dependencies must already be on the host; its /usr and dpkg database are the host's,
        under overlays)."""
        inside = []
        self.run(["mkdir", "-p", "/var/cache/velko-test-debs"])
        for deb in debs:
            target = "/var/cache/velko-test-debs/" + os.path.basename(deb)
            shutil.copyfile(deb, self.path(target))
            inside.append(target)
        return self.run(["apt-get", "install", "-y", "--allow-downgrades",
                         "-o", "Dpkg::Options::=--force-confnew", "-o", "APT::Sandbox::User=root"] + inside,
                        env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=timeout)

    def unit_property(self, unit, prop):
        return self.run(["systemctl", "show", "-P", prop, unit]).stdout.strip()

    def wait_unit(self, unit, state, timeout=60.0, prop="ActiveState"):
        """Waits until the unit's property (ActiveState by default) has the value; returns it,
        or fails with the unit's status at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.unit_property(unit, prop)
            if value == state:
                return value
            if time.monotonic() > deadline:
                status = self.run(["systemctl", "status", "--no-pager", "-l", unit], check=False).stdout
                raise BootError("%s: %s stayed %r, not %r\n%s" % (unit, prop, value, state, status))
            time.sleep(0.1)
