#!/usr/bin/python3
"""End to end: the whole VelkoAgent on a real X server.

The real VelkoAgent runs under Xvfb with a minimal system tray (tools/tray-host) for its status
item, on a private session bus with the test notification server, in private mount and network
namespaces (tmpfs over the system's fixed folders, a temporary HOME, a loopback of its own for
the daemon's fixed port 8080). With it: the stand-in daemon (health and diagnostics documents,
approval socket), a software TPM (swtpm) named by the root-owned presence setting, and the
simulated operating system's state files.

Clicks are real pointer events through XTEST (xdotool) at the middle of the control found by
its name through the accessibility bus (tools/a11y-probe), as a screen reader would find it;
text is typed the same way. Screenshots of the real screen are written to --shots.

Checks: the status item follows the daemon's health (its log line and its pixels); the presence
key is enrolled through the real dialog (an empty passphrase and a typo in the repeated one are
each refused with their reason, and asked again); a request from the daemon becomes a banner and a row in
the popover, which opens by itself; Review and Allow in the popover end in a signed decision the
daemon verifies with openssl; Notchify moves the surface from the menu bar to the panel, and
the panel's own Move to Menu Bar (on its settings page) moves it back, each choice surviving a
restart; the panel is on every workspace and, Xvfb having no compositor, its window has the
notch's shape closed and open (the root window is painted a colour of its own for that); the
control file switches the proxy configuration off and on; the README's command for a forgotten
passphrase removes the key and the next start enrols a new one. Every wait is on a condition
with a generous deadline as a safety net only.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from velko_e2e import (DEADLINE, GrowingLog, JsonLines, end_process, filter_config, poll_until, proxy_running,  # noqa: E402
                       proxy_stopped, temp_folder, write_control)
from velko_standin import private_ns  # noqa: E402
from velko_standin.client import Control  # noqa: E402
from velko_standin.health import HEALTHY  # noqa: E402

INNER = "VELKO_E2E_APP_SCRATCH"
WITH_BUS = os.path.join(ROOT, "tools", "notification-server", "with_private_bus.py")
TRAY_HOST = os.path.join(ROOT, "tools", "tray-host", "velko_tray_host.py")
PROBE = os.path.join(ROOT, "tools", "a11y-probe", "velko_a11y_probe.py")
STANDIN = os.path.join(ROOT, "tools", "standin-daemon", "standin_daemon.py")
SECRET = "correct horse battery staple"
DESKTOP = 0x3366CC  # the root window's colour
FAILURES = []
# What the test equipment kept in its own logs since the previous step: each a function that
# gives those lines and starts the next step's. They are shown with a step that fails only.
KEPT_SINCE_LAST_STEP = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    for kept in KEPT_SINCE_LAST_STEP:
        lines = kept()
        if not cond:
            for line in lines:
                print("     | " + line, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


class Probe:
    """tools/a11y-probe: the application's windows as the accessibility bus shows them. The
    probe's transient errors go to its own log (`log`, else a file of its own), shown beside a
    step that fails (check)."""

    def __init__(self, app_name, log=None):
        if log is None:
            self.folder = temp_folder("velko-a11y-probe-")
            log = os.path.join(self.folder, "probe.log")
        else:
            self.folder = None
        self.log = log
        open(self.log, "a").close()
        self.read = os.path.getsize(self.log)
        self.proc = subprocess.Popen(["/usr/bin/python3", PROBE, app_name, "--log", self.log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        first = json.loads(self.proc.stdout.readline())
        assert first.get("event") == "ready", first
        KEPT_SINCE_LAST_STEP.append(self.kept)

    def kept(self):
        """The lines the probe wrote to its log since the last call."""
        with open(self.log, "rb") as f:
            f.seek(self.read)
            text = f.read()
        end = text.rfind(b"\n") + 1  # a line still being written waits for the next step
        self.read += end
        return [line for line in text[:end].decode(errors="replace").splitlines() if line.strip()]

    def windows(self):
        self.proc.stdin.write(json.dumps({"cmd": "windows"}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        return answer.get("windows", []) if answer.get("ok") else []

    def find(self, name, role=None, window=None):
        """The first showing control of that name (and role), in a window whose top node has
        the role `window` when given."""
        for tree in self.windows():
            if window is not None and tree and tree[0]["role"] != window:
                continue
            for n in tree:
                if n["name"] == name and (role is None or n["role"] == role) and n["showing"] \
                        and n["extents"] and n["extents"][2] > 0 and n["extents"][3] > 0:
                    return n
        return None

    def texts(self):
        return {n["name"] for tree in self.windows() for n in tree if n["name"] and n["showing"]}

    def stop(self):
        end_process(self.proc, self.proc.stdin.close)
        if self.kept in KEPT_SINCE_LAST_STEP:
            KEPT_SINCE_LAST_STEP.remove(self.kept)
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)


class Screen:
    """The X server (Xvfb on a free display), the pointer and keyboard, and screenshots."""

    def __init__(self, shots, display=None):
        self.shots = shots
        self.count = 0
        self.proc = None
        if display:  # a display that is already there (a local run on a desktop)
            self.display = display
            return
        if os.environ.get(private_ns.INSIDE) == "1":
            # In a private network namespace Xvfb finds every display number free (the abstract
            # sockets are the namespace's own), so a run beside this one may take the same number,
            # while /tmp/.X11-unix is shared: a client that prefers the socket file (python-xlib,
            # which the tray host uses) would reach the other run's server. A socket folder of this
            # namespace's own keeps every client of this run on its own server.
            os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *[str(a) for a in args]], capture_output=True, text=True, timeout=60)

    def click(self, node, button=1):
        x, y, w, h = node["extents"]
        self.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        self.xdotool("click", button)

    def click_at(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", button)

    def type(self, text):
        self.xdotool("type", "--delay", 20, text)

    def key(self, name):
        self.xdotool("key", name)

    def shot(self, name):
        """The whole screen, as the person would see it."""
        self.count += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.count, name))
        subprocess.run(["import", "-window", "root", path], check=False, timeout=60)
        return path

    def inked(self, extents):
        """Whether the screen's rectangle (x, y, width, height) holds more than its ground: some
        pixels clearly darker than the lightest there, as drawn text is."""
        x, y, w, h = extents
        r = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "gray:-"],
                           capture_output=True, timeout=60)
        grey = r.stdout
        return bool(grey) and sum(1 for v in grey if v < max(grey) - 96) >= 10

    def paint_desktop(self, rgb):
        """Gives the root window one colour, so that what no window covers is told apart."""
        from Xlib import display as xdisplay
        d = xdisplay.Display(self.display)
        root = d.screen().root
        root.change_attributes(background_pixel=rgb)
        root.clear_area()
        d.sync()
        d.close()

    def row(self, y, x0, x1):
        """The screen's pixels (r, g, b) from x0 to x1 (exclusive) in row y."""
        r = subprocess.run(["import", "-window", "root", "-crop", "%dx1+%d+%d" % (x1 - x0, x0, y), "-depth", "8", "rgb:-"],
                           capture_output=True, timeout=60)
        data = r.stdout
        return [tuple(data[i:i + 3]) for i in range(0, len(data) - 2, 3)]

    def column(self, x, y0, y1):
        """The screen's pixels (r, g, b) from y0 to y1 (exclusive) in column x."""
        r = subprocess.run(["import", "-window", "root", "-crop", "1x%d+%d+%d" % (y1 - y0, x, y0), "-depth", "8", "rgb:-"],
                           capture_output=True, timeout=60)
        data = r.stdout
        return [tuple(data[i:i + 3]) for i in range(0, len(data) - 2, 3)]

    def pixels(self, window):
        """One window's pixels as raw RGB bytes (for comparing what an icon shows)."""
        r = subprocess.run(["import", "-window", str(window), "rgb:-"], capture_output=True, timeout=60)
        return r.stdout

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)


class Agent:
    def __init__(self, program, env, log_path):
        self.log = GrowingLog(log_path)
        # VELKO_E2E_AGENT_WRAPPER runs the agent under a tool, e.g. "heaptrack -o /tmp/agent".
        wrapper = os.environ.get("VELKO_E2E_AGENT_WRAPPER", "").split()
        self.proc = subprocess.Popen(wrapper + [program], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(log_path, "a"))

    def stop(self):
        end_process(self.proc, timeout=20)


class Session:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.procs = []

    # MARK: equipment

    def start_equipment(self):
        a = self.args
        shutil.rmtree(a.shots, ignore_errors=True)
        os.makedirs(a.shots)
        display = getattr(a, "display", None)
        self.screen = Screen(a.shots, display)
        tray = subprocess.Popen(["/usr/bin/python3", TRAY_HOST], stdout=subprocess.PIPE, text=True, bufsize=1)
        self.procs.append(tray)
        self.tray = JsonLines(tray)
        ready = self.tray.wait(lambda l: l.get("event") == "ready", timeout=10 if display else DEADLINE)
        assert ready or display, "the tray host did not start"  # a desktop has its own tray
        if not display:  # once a client stays connected: Xvfb resets its screen when the last one leaves
            self.screen.paint_desktop(DESKTOP)
        self.probe = Probe("VelkoAgent", os.path.join(self.scratch, "a11y-probe.log"))

        tpm_sock = os.path.join(self.scratch, "tpm.sock")
        tpm_state = os.path.join(self.scratch, "tpm")
        os.makedirs(tpm_state)
        self.procs.append(subprocess.Popen(
            [a.swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + tpm_state,
             "--server", "type=unixio,path=" + tpm_sock, "--ctrl", "type=unixio,path=" + tpm_sock + ".ctrl",
             "--flags", "not-need-init,startup-clear", "--log", "file=" + os.path.join(self.scratch, "swtpm.log")]))
        assert poll_until(lambda: os.path.exists(tpm_sock) and os.path.exists(tpm_sock + ".ctrl")), "swtpm"
        # The root-owned setting that tells the installed program where its TPM is.
        self.tcti = "swtpm:path=%s" % tpm_sock
        with open("/etc/velko/presence-tcti", "w") as f:
            f.write(self.tcti + "\n")
        os.chmod("/etc/velko/presence-tcti", 0o644)

        health_ctl = os.path.join(self.scratch, "health.sock")
        approval_ctl = os.path.join(self.scratch, "approval-control.sock")
        self.hook = os.path.join(self.scratch, "hook.sock")
        self.procs.append(subprocess.Popen(
            [sys.executable, STANDIN, "--socket", self.hook, "--allow-unauthenticated",
             "--health-port", "8080", "--health-control", health_ctl,
             "--approval-socket", os.path.join(self.scratch, "approval.sock"), "--approval-control", approval_ctl,
             "--log", os.path.join(self.scratch, "daemon.jsonl")]))
        assert poll_until(lambda: os.path.exists(health_ctl) and os.path.exists(approval_ctl)), "the stand-in daemon"
        self.health = Control(health_ctl)
        self.approvals = Control(approval_ctl)
        self.notify = Control(os.environ["VELKO_NOTIFY_CONTROL"])

        home = os.path.join(self.scratch, "home")
        runtime = os.path.join(self.scratch, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        VELKO_HOOK_SOCKET=self.hook, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        for k in ("http_proxy", "https_proxy", "QT_SCALE_FACTOR"):
            self.env.pop(k, None)

    def stop_equipment(self):
        for c in (getattr(self, "health", None), getattr(self, "approvals", None), getattr(self, "notify", None)):
            if c is not None:
                c.close()
        if getattr(self, "probe", None):
            self.probe.stop()
        for p in reversed(self.procs):
            end_process(p)
        if getattr(self, "screen", None):
            self.screen.stop()

    def start_agent(self):
        self.agent = Agent(self.args.agent, self.env, os.path.join(self.scratch, "agent.log"))
        return self.agent

    # MARK: helpers

    def approval_events(self, kind):
        return [e for e in self.approvals("approval_events")["events"] if e["event"] == kind]

    def docked_icon(self, after=0):
        """The newest icon docked in the tray after line `after` of the tray host, or nothing."""
        live = {}  # X reuses window ids: what counts is the last event about each
        with self.tray.cond:
            for i, line in enumerate(self.tray.lines):
                if line.get("event") == "docked":
                    live[line["window"]] = (i, line)
                elif line.get("event") == "undocked":
                    live.pop(line["window"], None)
        newest = max((v for v in live.values() if v[0] >= after), default=None, key=lambda v: v[0])
        return newest[1] if newest else None

    def tray_mark(self):
        return self.tray.mark()

    def icon_showing(self, icon):
        r = self.screen.xdotool("getwindowgeometry", icon["window"])
        viewable = subprocess.run(["xwininfo", "-id", str(icon["window"])], capture_output=True, text=True)
        return r.returncode == 0 and "IsViewable" in viewable.stdout

    def answer_presence(self, title, button, secrets=(SECRET,)):
        """Types one secret into each passphrase field of the presence dialog with that title
        ("Passphrase", then "The same passphrase again" where there is one) and presses its button."""
        names = ("Passphrase", "The same passphrase again")[:len(secrets)]
        fields = poll_until(lambda: [self.probe.find(n, "password text", window="dialog") for n in names]
                            if self.probe.find(title, "dialog") else None)
        if not check(fields is not None and None not in fields, "the presence dialog '%s' is shown" % title):
            return False
        for field, secret in zip(fields, secrets):
            self.screen.click(field)
            self.screen.type(secret)
        self.screen.shot("presence-" + button.lower().replace(" ", "-"))
        ok = self.probe.find(button, "push button", window="dialog")
        if not check(ok is not None, "its '%s' button" % button):
            return False
        self.screen.click(ok)
        return True

    def presence_closes(self, title):
        return check(poll_until(lambda: self.probe.find(title, "dialog") is None), "the dialog closes")

    def set_passphrase(self, secret=SECRET):
        """Chooses the presence key's passphrase in the enrolment dialog: the same secret typed
        into both of its fields, then 'Set passphrase'; true once the dialog has closed."""
        title = "Set up Velko approvals"
        return self.answer_presence(title, "Set passphrase", (secret, secret)) and self.presence_closes(title)

    def enrol(self, secret):
        """Enrols as a person who first presses 'Set passphrase' with nothing typed and then
        mistypes the repeated passphrase once: each time the dialog says why and asks again, and
        the matching pair sets the passphrase."""
        title = "Set up Velko approvals"
        button = poll_until(lambda: self.probe.find(title, "dialog")
                            and self.probe.find("Set passphrase", "push button", window="dialog"))
        if not check(bool(button), "the presence dialog '%s' is shown with its 'Set passphrase' button" % title):
            return False
        self.screen.click(button)
        empty = ("The passphrase cannot be empty: any program of yours could then allow requests. "
                 "Enter a passphrase in both fields.")
        check(poll_until(lambda: empty in self.probe.texts()), "an empty passphrase is refused, and the dialog says why")
        check(self.probe.find(title, "dialog") is not None, "and the dialog stays open, having made nothing")
        self.screen.shot("presence-empty")
        if not self.answer_presence(title, "Set passphrase", (secret, secret + "x")):
            return False
        mismatch = "The two passphrases are not the same. Enter the passphrase again in both fields."
        check(poll_until(lambda: mismatch in self.probe.texts()), "a typo in the repeated passphrase is named")
        check(self.probe.find(title, "dialog") is not None, "and the dialog stays open, having made nothing")
        self.screen.shot("presence-mismatch")
        return self.set_passphrase(secret)

    def popover_window(self):
        """The status popover's X window and its geometry, while it is shown."""
        return self.window_named("^Velko status$")

    def notch_panel(self):
        """The notch panel's X window while it is shown."""
        return self.window_named("^Velko$")

    def notch_on_every_workspace(self, panel):
        """The panel's window properties as a window manager reads them."""
        r = subprocess.run(["xprop", "-id", str(panel["window"]), "_NET_WM_DESKTOP", "_NET_WM_STATE"],
                           capture_output=True, text=True, timeout=60)
        print("notch panel: " + " | ".join(r.stdout.split("\n")), flush=True)
        states = r.stdout.partition("_NET_WM_STATE(ATOM) =")[2].split("\n")[0]
        check("_NET_WM_DESKTOP(CARDINAL) = 4294967295" in r.stdout, "the notch panel is on every workspace")
        check(all(s in states for s in ("_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                        "_NET_WM_STATE_SKIP_PAGER")),
              "sticky, above other windows, in neither the task bar nor the pager")

    def notch_shape(self, panel, what, width):
        """Without a compositor the panel's window is the surface's shape: in the row through its
        body only the body covers what lies behind (the desktop, or the tray's strip at the top),
        and below it and under its rounded bottom corners that shows too; a translucent window
        would be drawn black there. The surface springs to its size (past it a little, and back):
        the shape is looked at until it is the one asked for, or the deadline has passed."""
        cx = panel["x"] + panel["width"] // 2
        left, right = cx - width // 2 - 40, cx + width // 2 + 40
        top, bottom = panel["y"], panel["y"] + panel["height"]

        def shown(y, x0, x1, ground):
            """For each pixel of the row, whether it shows the ground (the pixel at index `ground`,
            outside the body; black cannot be told from the body)."""
            row = self.screen.row(y, x0, x1)
            if not row or max(row[ground]) < 16:
                return [False] * max(1, len(row))
            return [p == row[ground] for p in row]

        def measure():
            # The body ends where its middle shows what shows 40 px beside it.
            middle, beside = self.screen.column(cx, top, bottom), self.screen.column(left, top, bottom)
            m = {"height": next((i for i, (a, b) in enumerate(zip(middle, beside)) if a == b and max(b) >= 16), 0)}
            height = m["height"]
            through = shown(top + height // 2, left, right, 0)
            covered = [i for i, s in enumerate(through) if not s]
            m["body"] = covered[-1] - covered[0] + 1 if covered else 0
            m["body_only"] = 0 < height and abs(m["body"] - width) <= 2 and \
                all(through[:covered[0]] + through[covered[-1] + 1:])
            below = shown(top + height + 2, left, right, 0)
            corners = (shown(top + height - 1, left, cx - width // 2 + 2, 0)
                       + shown(top + height - 1, cx + width // 2 - 2, right, -1))
            m["behind_shows"] = 0 < height and all(below + corners)
            last.update(m)
            return m["body_only"] and m["behind_shows"]

        last = {}
        poll_until(measure, step=0.1)
        check(last["body_only"], "%s: only its body covers what lies behind, %d px wide (%d measured)"
              % (what, width, last["body"]))
        check(last["behind_shows"], "%s: what lies behind shows below it (%d px high) and under its rounded corners"
              % (what, last["height"]))

    def window_named(self, pattern):
        r = self.screen.xdotool("search", "--onlyvisible", "--name", pattern)
        for wid in r.stdout.split():
            g = self.screen.xdotool("getwindowgeometry", "--shell", wid).stdout
            values = dict(line.split("=", 1) for line in g.split() if "=" in line)
            if all(k in values for k in ("X", "Y", "WIDTH", "HEIGHT")):
                return {"window": int(wid), **{k.lower(): int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}}
        return None

    def popover_control(self, name):
        """A control of the status popover. A popup window is not in the application's list on
        the accessibility bus; it is reached through the keyboard focus, so the person's click
        into the popover's top margin and a Tab give one of its controls the focus first."""
        def look():
            found = self.probe.find(name, "push button")
            if found is None:
                popover = self.popover_window()
                if popover is not None:
                    self.screen.click_at(popover["x"] + popover["width"] // 2, popover["y"] + 4)
                    self.screen.key("Tab")
            return found
        return poll_until(look, step=0.3)

    # MARK: the scenario

    def run(self):
        agent = self.start_agent()
        log = agent.log
        icon = poll_until(self.docked_icon)
        check(icon is not None, "the status item docks in the system tray")
        check(log.wait("Status item: health=protected icon=velko.mark tooltip=\"Velko — capture healthy\""),
              "the status item shows the daemon's health: protected")
        self.screen.shot("status-item")

        # Enrolment: the first hello goes at once, without a key, while the dialog asks for a
        # passphrase, twice; once it is set, the application connects again and that hello
        # carries the new presence key.
        first = poll_until(lambda: [e for e in self.approval_events("approval_hello") if e["ok"]])
        check(first and not first[0]["has_key"], "the first hello goes without waiting for the passphrase")
        self.enrol(SECRET)
        hello = poll_until(lambda: [e for e in self.approval_events("approval_hello") if e["ok"] and e["has_key"]])
        check(bool(hello), "the hello after the enrolment carries the new presence key")
        check(hello and hello[-1]["frame"]["helper_version"] == "velkoagent/1.0", "the hello's helper version")

        self.health_follows(icon, log)
        self.approve_from_popover(log)
        self.control_file(log)
        self.notch_and_restart(icon)
        self.forgotten_passphrase()

    def health_follows(self, icon, log):
        protected = self.screen.pixels(icon["window"])
        mark = log.mark()
        self.health("health_script", path="/health", answers=[{"status": 503, "body": "unavailable"}])
        check(log.wait("Status item: health=degraded", mark, 120), "a failing daemon degrades the status item")
        check(log.wait("Status item: health=down icon=shield.slash", mark, 120),
              "the third failed poll turns it down, with the slashed shield")
        down = poll_until(lambda: self.screen.pixels(icon["window"]) != protected and self.screen.pixels(icon["window"]))
        check(bool(down), "the icon's pixels change when capture is down")
        self.screen.shot("status-item-down")
        mark = log.mark()
        self.health("health_script", path="/health", answers=[{"status": 200, "json": HEALTHY}])
        check(log.wait("Status item: health=protected icon=velko.mark", mark, 120), "the daemon's recovery shows")
        check(poll_until(lambda: self.screen.pixels(icon["window"]) == protected),
              "and the icon is the healthy mark again")

    def approve_from_popover(self, log):
        body = {"id": "r1", "summary": "git push --force", "tool": "Bash", "cwd": "/work/repo",
                "allow_on_toast": True, "tool_input": {"command": "git push --force"},
                "presentation": {"pv": 1, "title": "Force-push to main", "where": "Claude Code · repo",
                                 "command": {"text": "git push --force", "span": [4, 8]},
                                 "lines": ["git push --force"], "auth_reason": "Approve: force-push to main",
                                 "group": {"key": "repo", "label": "repo"}, "relevance": 0.8}}
        check(self.approvals("approval_request", request=body)["ok"], "the daemon sends a request")

        def banner():
            for n in self.notify("list")["notifications"]:
                if n["open"] and n["hints"].get("x-velko-identifier") == "velko-approval.r1":
                    return n
            return None
        posted = poll_until(banner)
        check(posted is not None and posted["summary"] == "Force-push to main", "the request becomes a banner")
        review = self.popover_control("Review")
        check(review is not None, "the popover opens by itself with the request's row and its Review button")
        check(poll_until(lambda: "Claude Code · repo" in self.probe.texts()), "the row says where the request comes from")
        command = self.probe.find("git push --force")
        check(command is not None and self.screen.inked(command["extents"]),
              "the row's command line is drawn on the screen")
        self.screen.shot("popover-queue-row")
        if review is None:
            return
        self.screen.click(review)
        check(poll_until(lambda: self.approval_events("approval_get")), "Review fetches the full request")
        allow = self.popover_control("Allow")
        check(allow is not None, "the detail page offers Allow")
        self.screen.shot("popover-detail")
        if allow is None:
            return
        gets = len(self.approval_events("approval_get"))
        # The detail page took the row's place under the pointer: its controls take no click for
        # their first half second.
        time.sleep(0.6)
        self.screen.click(allow)
        check(poll_until(lambda: len(self.approval_events("approval_get")) > gets), "Allow fetches the request again")
        if self.answer_presence("Velko approval", "Allow"):
            self.presence_closes("Velko approval")
        decide = poll_until(lambda: [e for e in self.approval_events("approval_decide") if e["id"] == "r1"])
        check(decide and decide[-1]["action"] == "allow", "the popover's Allow sends an allow decision")
        check(decide and decide[-1]["verified"], "whose signature the daemon verifies with openssl")
        check(poll_until(lambda: banner() is None), "the banner is withdrawn once the request is resolved")
        self.screen.shot("after-allow")

    def control_file(self, log):
        mark = log.mark()
        check(poll_until(proxy_running), "the transparent proxy is configured and running")
        write_control("disable")
        check(log.wait("Received 'disable' command", mark), "the watcher reads a disable in the control file")
        check(poll_until(proxy_stopped), "the disable takes the proxy configuration down")
        check(poll_until(lambda: filter_config() and not filter_config().get("enabled")), "and the content filter")
        write_control("enable")
        check(poll_until(proxy_running), "an enable brings the proxy configuration back")
        check(poll_until(lambda: (filter_config() or {}).get("enabled")), "and the content filter")

    def tray_menu_item(self, icon, name):
        """Opens the status item's menu with a right click and finds one of its items; a menu is
        a popup, reached through the focus that Down gives its first item."""
        self.screen.click_at(icon["x"] + icon["size"] // 2, icon["y"] + icon["size"] // 2, button=3)

        def look():
            found = self.probe.find(name)
            if found is None:
                self.screen.key("Down")
            return found
        return poll_until(look, step=0.3)

    def notch_and_restart(self, icon):
        prefs = os.path.join(self.env["XDG_CONFIG_HOME"], "velko", "preferences.json")
        notchify = self.tray_menu_item(icon, "Notchify")
        self.screen.shot("status-item-menu")
        if check(notchify is not None, "the status item's menu offers Notchify"):
            mark = self.tray_mark()
            self.screen.click(notchify)
            check(poll_until(self.notch_panel), "Notchify shows the notch panel")
            check(poll_until(lambda: any(l.get("event") == "undocked" and l["window"] == icon["window"]
                                         for l in self.tray.lines[mark:])), "and takes the status item out of the tray")
            check(poll_until(lambda: read_json(prefs).get("notch.enabled") is True), "the switch is stored for the user")
            self.screen.shot("notch-panel")
            panel = self.notch_panel()
            if panel is not None:
                self.notch_on_every_workspace(panel)
                # Xvfb's screen has no notch: the pseudo-notch, 160 pt wide.
                self.notch_shape(panel, "the closed notch", 160)

        # The restart: the same presence key, no second enrolment, the surface the person chose.
        hellos = len(self.approval_events("approval_hello"))
        self.agent.stop()
        mark = self.tray_mark()
        agent = self.start_agent()
        check(poll_until(self.notch_panel), "after a restart the notch panel is shown at start-up")
        hello = poll_until(lambda: [e for e in self.approval_events("approval_hello")[hellos:] if e["ok"]])
        check(hello and hello[-1]["has_key"], "and the presence key of the first run is used again")
        check(self.probe.find("Set up Velko approvals", "dialog") is None, "without asking for a new passphrase")
        check(self.docked_icon(mark) is None, "while the status item stays out of the tray")
        self.screen.shot("notch-after-restart")

        # Back to the menu bar as a person goes there: open the panel, its settings page, and
        # "Move to Menu Bar"; the choice decides again at the next start. A page slides in: its
        # control is clicked once it stands still, where a person would click it.
        def settled(name):
            last = {}

            def look():
                found = self.probe.find(name, "push button")
                still = found is not None and found["extents"] == last.get("extents")
                last["extents"] = found and found["extents"]
                return found if still else None
            return poll_until(look, step=0.15)

        panel = self.notch_panel()
        if check(panel is not None, "the notch panel is there to be opened"):
            self.screen.click_at(panel["x"] + panel["width"] // 2, panel["y"] + 8)
            gear = settled("Settings")
            if gear is None:
                self.screen.shot("notch-not-opened")
                print("accessible windows: %s" % json.dumps(
                    [[(n["role"], n["name"], n.get("states")) for n in t][:40] for t in self.probe.windows()]))
            if check(gear is not None, "a click on the notch opens the panel with its Settings button"):
                self.screen.shot("notch-open")
                self.notch_on_every_workspace(panel)
                self.notch_shape(panel, "the open panel", 720)
                self.screen.click(gear)
                move = settled("Move to Menu Bar")
                if check(move is not None, "Settings shows the settings page with Move to Menu Bar"):
                    self.screen.shot("notch-settings")
                    mark = self.tray_mark()
                    self.screen.click(move)
                    check(poll_until(lambda: self.docked_icon(mark)), "Move to Menu Bar docks the status item again")
                    check(poll_until(lambda: self.notch_panel() is None), "and takes the notch panel away")
                    check(poll_until(lambda: read_json(prefs).get("notch.enabled") is False),
                          "the switch is stored off for the user")
                    self.screen.shot("back-in-menu-bar")
        self.agent.stop()
        mark = self.tray_mark()
        agent = self.start_agent()
        check(poll_until(lambda: self.docked_icon(mark)), "after a restart the status item docks again")
        check(self.notch_panel() is None, "and no notch panel is shown")
        check(agent.proc.poll() is None, "the application keeps running")

    def forgotten_passphrase(self):
        """The README's way back from a forgotten passphrase: its command, run as root (as this
        test runs), removes the presence key, and the next start enrols a new one."""
        command = readme_command("tpm2_evictcontrol")
        if not check(command is not None, "the README gives the command that removes the presence key"):
            return
        keys = [e["frame"]["presence_key"]["public"] for e in self.approval_events("approval_hello") if e["has_key"]]
        self.agent.stop()
        if command[0] == "sudo":
            command = command[1:]
        r = subprocess.run(command + ["-T", self.tcti], capture_output=True, text=True)
        check(r.returncode == 0, "the README's command removes the presence key %s" % r.stderr.strip())
        hellos = len(self.approval_events("approval_hello"))
        self.start_agent()
        if not self.enrol("a passphrase chosen again"):
            return
        hello = poll_until(lambda: [e for e in self.approval_events("approval_hello")[hellos:] if e["has_key"]])
        check(hello and hello[-1]["frame"]["presence_key"]["public"] not in keys,
              "the next start enrols a new presence key")


def readme_command(program):
    """The README's command line (in a code block) that runs `program`, as its words."""
    with open(os.path.join(ROOT, "README.md")) as f:
        for line in f:
            if line.startswith("  ") and program in line:
                words = shlex.split(line.strip())
                if program in words[:2]:
                    return words
    return None


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def write_json(path, document):
    tmp = path + ".e2e"
    with open(tmp, "w") as f:
        json.dump(document, f)
    os.chmod(tmp, 0o600)
    os.rename(tmp, path)


def launch(script, work, own_processes=False):
    """Runs work(scratch) in private mount and network namespaces (tmpfs over the system's fixed
    folders, loopback up) on a private session bus with the test notification server: `script`
    runs itself again under unshare, then under with_private_bus.py. With `own_processes`, also in
    a private process namespace, so the agent scanner finds only what this run starts (tests
    beside it run agent look-alikes, which would put the agents strip on the closed notch).
    Returns the exit status."""
    scratch = os.environ.get(INNER)
    if scratch:
        return work(scratch)
    for tool in ("Xvfb", "xdotool", "import", "xwininfo", "dbus-run-session", "swtpm", "tpm2_evictcontrol"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/setup installs it)" % tool)
            return 77
    private_ns.enter(net=True, pids=own_processes)
    scratch = temp_folder("velko-e2e-app-")
    try:
        private_ns.mount_private_dirs(scratch)
        # The session's own runtime folder: the accessibility bus that the probe brings up on the
        # private session bus puts its socket there. Without one it binds the same path under
        # HOME as every other session of the user, and an application started after another
        # session has bound it joins that session's accessibility bus instead of the probe's.
        session_run = os.path.join(scratch, "session-run")
        os.mkdir(session_run, 0o700)
        env = dict(os.environ, **{INNER: scratch}, XDG_RUNTIME_DIR=session_run)
        r = subprocess.run(["/usr/bin/python3", WITH_BUS, "--", "/usr/bin/python3", os.path.abspath(script),
                            *sys.argv[1:]], env=env)
        return r.returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_session(session_class, args, scratch):
    """Starts the equipment, runs the session and ends everything it started."""
    session = session_class(args, scratch)
    try:
        session.start_equipment()
        session.run()
    finally:
        if getattr(session, "agent", None):
            session.agent.stop()
        session.stop_equipment()
    return session


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--shots", required=True, help="folder for the screenshots (emptied first)")
    p.add_argument("--swtpm", default="swtpm")
    args = p.parse_args()

    def work(scratch):
        run_session(Session, args, scratch)
        print("screenshots: " + args.shots, flush=True)
        if FAILURES:
            print("--- agent log ---\n" + GrowingLog(os.path.join(scratch, "agent.log")).text()[-8000:])
            print("%d check(s) failed" % len(FAILURES))
            return 1
        return 0
    return launch(__file__, work, own_processes=True)


if __name__ == "__main__":
    sys.exit(main())
