"""A desktop user's session inside a namespaced boot (velko_systemd.Boot): Xvfb on a display of
the namespace's own (its /tmp and network namespace are private), the minimal system tray of
tools/tray-host and a session bus, each run as the user, and VelkoAgent in that session. When
Xvfb does not start there the session has no display and the agent runs offscreen.

    desktop = Desktop(ns, "alice", 2001, display=0)
    agent = desktop.start_agent("/usr/bin/VelkoAgent", "/tmp/agent.log")
"""
import json
import os
import shutil
import subprocess

from velko_e2e import JsonLines, end_process, poll_until, wait_until

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TRAY_HOST = os.path.join(ROOT, "tools", "tray-host", "velko_tray_host.py")


class Desktop:
    def __init__(self, ns, user, uid, display=0, timeout=60.0):
        self.ns, self.user, self.uid = ns, user, uid
        self.runtime = "/run/user/%d" % uid
        self.procs = []
        self.tray = None
        self.env = {"HOME": "/var/lib/velko-test-home/" + user, "XDG_RUNTIME_DIR": self.runtime, "USER": user,
                    "LOGNAME": user, "PATH": "/usr/bin:/bin"}
        ns.sh("mkdir -p -m 0700 %s && chown %d:%d %s && mkdir -p -m 1777 /tmp/.X11-unix"
              % (self.runtime, uid, uid, self.runtime))
        socket = "/tmp/.X11-unix/X%d" % display
        xvfb = self.popen(["Xvfb", ":%d" % display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.xvfb = bool(poll_until(lambda: os.path.exists(ns.path(socket)) or xvfb.poll() is not None, timeout)
                         and os.path.exists(ns.path(socket)))
        if self.xvfb:
            self.env["DISPLAY"] = ":%d" % display
            tray = self.popen(["/usr/bin/python3", TRAY_HOST, "--display", ":%d" % display], stdout=subprocess.PIPE,
                              text=True, bufsize=1)
            self.tray = JsonLines(tray)
            if not self.tray.wait(lambda e: e.get("event") == "ready", timeout=timeout):
                raise AssertionError("the tray host did not start in the namespace")
        bus = self.runtime + "/bus"
        self.popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(ns.path(bus)), "the session bus of " + user, timeout)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.env["QT_QPA_PLATFORM"] = "xcb" if self.xvfb else "offscreen"

    def _argv(self, argv):
        return ["env", "-i"] + ["%s=%s" % kv for kv in self.env.items()] + list(argv)

    def popen(self, argv, **kw):
        """A program of the session, as the user (it ends with the namespace, or with stop())."""
        p = self.ns.popen(self._argv(argv), user=self.uid, **kw)
        self.procs.append(p)
        return p

    def run(self, argv, timeout=60):
        return self.ns.run(self._argv(argv), user=self.uid, check=False, timeout=timeout)

    def start_agent(self, program, log_path):
        """The application in the session, its output in log_path (a file of the caller's)."""
        return Agent(self, program, log_path)

    def docked(self):
        """The tray host's latest "docked" line (the status item's place), or nothing."""
        if self.tray is None:
            return None
        with self.tray.cond:
            docked = [e for e in self.tray.lines if e.get("event") == "docked"]
        return docked[-1] if docked else None

    def click(self, x, y):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def shot(self, folder, name):
        """The whole screen as the person would see it, copied to folder/name.png; its path, or
        nothing without a display."""
        if not self.xvfb:
            return None
        inside = "%s/%s.png" % (self.runtime, name)
        self.run(["import", "-window", "root", inside])
        if not self.ns.exists(inside):
            return None
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, name + ".png")
        shutil.copyfile(self.ns.path(inside), target)
        return target

    def stop(self):
        """Ends every process of the user inside the namespace (the session), then their
        nsenter parents here."""
        if self.ns.pid is not None:
            self.ns.run(["sh", "-c", "kill -TERM -1"], user=self.uid, check=False)
        for p in reversed(self.procs):
            end_process(p)


class Agent:
    """VelkoAgent in a Desktop, its pid inside the namespace written to the user's runtime folder."""

    def __init__(self, desktop, program, log_path):
        self.desktop = desktop
        self.log_path = log_path
        self.pid_file = "%s/agent-%d.pid" % (desktop.runtime, len(desktop.procs))
        with open(log_path, "a") as log:
            desktop.popen(["sh", "-c", 'echo $$ > "$0"; exec "$1"', self.pid_file, program], stdout=log, stderr=log)
        wait_until(lambda: desktop.ns.exists(self.pid_file), "VelkoAgent's start")

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, *needles, timeout=180.0):
        """The first of the needles to appear in the agent's output, or nothing at the deadline."""
        return poll_until(lambda: next((n for n in needles if n in self.text()), None), timeout, step=0.1)

    def running(self):
        pid = self.desktop.ns.read(self.pid_file).strip()
        return self.desktop.ns.run(["kill", "-0", pid], check=False).returncode == 0

    def stop(self):
        if self.desktop.ns.pid is None:
            return
        pid = self.desktop.ns.read(self.pid_file).strip()
        self.desktop.ns.run(["kill", pid], check=False)
        poll_until(lambda: not self.running(), 30, step=0.1)
