"""The Debian package end to end: built by scripts/package from the suite's build tree, checked by
lintian, and installed, run, upgraded, removed and purged on the real systemd booted in private
namespaces (tests/support/velko_systemd.py), never on the host.

The endpoint extension runs there on the real kernel with /etc/velko/es-watched-filesystems
naming a tmpfs of the namespace alone, so no filesystem of the host is marked."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (STANDIN_DIR, Control, end_process, hold_real_extension_lock, remove_folder,  # noqa: E402
                       unittest_main, wait_until)
from velko_ns_desktop import Desktop  # noqa: E402
from velko_systemd import Boot, available  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("VELKO_BUILD_DIR", os.path.join(ROOT, "build"))
ES = "com.velko.security.extension.service"
NE = "com.velko.security.ne-extension.service"
UNITS = (ES, NE)
WATCHED = "/run/velko-watched"
SHOTS = os.environ.get("VELKO_SHOTS_DIR", os.path.join(BUILD, "tests", "e2e-package", "screenshots"))
# systemd's watchdog period in the units (10 s), its restart delay and a margin for a loaded machine.
WATCHDOG_DEADLINE = 60.0


def build_package(version, out, fast=True):
    # The suite's tree as it was built (tests may run side by side: none of them builds). A package
    # that is only installed is compressed quickly; the one lintian checks is compressed as shipped.
    r = subprocess.run([os.path.join(ROOT, "scripts", "package"), "--build", BUILD, "--version", version,
                        "--out", out, "--no-build"] + (["--fast"] if fast else []), capture_output=True, text=True,
                       timeout=600)
    if r.returncode != 0:
        raise AssertionError("scripts/package failed:\n" + r.stderr[-4000:])
    folder = r.stdout.strip().splitlines()[-1]
    debs = [os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return debs[0]


def package_files(deb):
    """The regular files and symbolic links the package holds, as absolute paths."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    out = []
    for line in listing.splitlines():
        fields = line.split()
        if fields[0].startswith("d"):
            continue
        out.append(fields[5][1:])
    return out


SECRET = "e2e-package-secret"


def open_policy(serial):
    """A file policy that has the guards hold the opens of the watched tmpfs."""
    return {"type": "kernel_policy", "v": 1, "generation": 1, "serial": serial, "mode": "enforce", "ttl_sec": 600,
            "selectors": [{"t": "target_prefix", "p": WATCHED + "/denied/", "ev": ["open"]}],
            "rules": [{"id": "secrets", "act": "deny", "ev": ["open"], "prefixes": [WATCHED + "/denied/"],
                       "tiers": 7}]}


class Packages:
    """The package at 1.0.0 and a newer one at 1.0.1, made once per test process; and the package as
    shipped (the same contents as the old one, compressed as released)."""
    folder = None
    _old = _new = _shipped = None

    @classmethod
    def _folder(cls):
        if cls.folder is None:
            cls.folder = tempfile.mkdtemp(prefix="vlk-pkg-", dir="/tmp")
            atexit.register(remove_folder, cls.folder)
        return cls.folder

    @classmethod
    def old(cls):
        if cls._old is None:
            cls._old = build_package("1.0.0", os.path.join(cls._folder(), "old"))
        return cls._old

    @classmethod
    def shipped(cls):
        if cls._shipped is None:
            cls._shipped = build_package("1.0.0", os.path.join(cls._folder(), "shipped"), fast=False)
        return cls._shipped

    @classmethod
    def new(cls):
        if cls._new is None:
            cls._new = build_package("1.0.1", os.path.join(cls._folder(), "new"))
        return cls._new


@unittest.skipIf(shutil.which("dpkg-deb") is None or shutil.which("lintian") is None,
                 "needs dpkg-deb and lintian (scripts/setup installs them)")
class PackageTest(unittest.TestCase):
    def test_lintian_reports_no_error_and_the_layout_is_debians(self):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", Packages.shipped()], capture_output=True, text=True,
                           timeout=300)
        errors = [ln for ln in r.stdout.splitlines() if ln.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)
        files = set(package_files(Packages.shipped()))
        for path in ("/usr/bin/VelkoAgent", "/usr/libexec/velko/VelkoEndpointExtension",
                     "/usr/libexec/velko/VelkoNetworkExtension", "/usr/lib/systemd/system/" + ES,
                     "/usr/lib/systemd/system/" + NE, "/usr/lib/tmpfiles.d/velko.conf",
                     "/usr/share/applications/com.velko.security.desktop",
                     "/etc/xdg/autostart/com.velko.security.desktop", "/usr/share/doc/velko/copyright"):
            self.assertIn(path, files)
        # Every program that a unit or a D-Bus activation file starts is one of the package's.
        with tempfile.TemporaryDirectory(prefix="vlk-pkg-x-") as tree:
            subprocess.run(["dpkg-deb", "-x", Packages.shipped(), tree], check=True)
            starts = [f for f in files if f.endswith(".service")]
            self.assertTrue([f for f in starts if "/dbus-1/system-services/" in f], starts)
            for f in starts:
                with open(tree + f) as unit:
                    for line in unit:
                        if line.startswith(("ExecStart=", "Exec=")):
                            self.assertIn(line.split("=", 1)[1].split()[0], files, f)
        control = subprocess.run(["dpkg-deb", "-f", Packages.shipped(), "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        # Found by dpkg-shlibdeps from what the programs link, not written by hand.
        for lib in ("libc6", "libssl3", "libbpf1", "libqt6widgets6"):
            self.assertIn(lib, control)
        # The daemon and its command-line tool are not ours.
        self.assertFalse([f for f in files if os.path.basename(f) == "velko"])
        if shutil.which("desktop-file-validate"):
            for entry in ("com.velko.security.desktop", "com.velko.security-autostart.desktop"):
                r = subprocess.run(["desktop-file-validate", os.path.join(ROOT, "packaging", "desktop", entry)],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


@unittest.skipIf(available() is not None, available() or "")
@unittest.skipIf(shutil.which("dpkg-deb") is None, "needs dpkg-deb")
class LifecycleTest(unittest.TestCase):
    def setUp(self):
        hold_real_extension_lock(self)
        self.state = tempfile.mkdtemp(prefix="vlk-pkg-ns-", dir="/tmp")
        self.addCleanup(remove_folder, self.state)

    def prepare_extension(self, ns):
        """What the extensions find in the namespace: a tmpfs of its own as the endpoint
        extension's only watched filesystem (root's file, as the extension asks)."""
        ns.sh("mkdir -p %s && mountpoint -q %s || mount -t tmpfs -o size=8m tmpfs %s" % (WATCHED, WATCHED, WATCHED))
        ns.write("/etc/velko/es-watched-filesystems", WATCHED + "\n", mode=0o644)

    def main_pid(self, ns, unit):
        return int(ns.unit_property(unit, "MainPID"))

    def assert_disabled_and_inactive(self, ns):
        for unit in UNITS:
            self.assertEqual(ns.unit_property(unit, "UnitFileState"), "disabled", unit)
            self.assertEqual(ns.unit_property(unit, "ActiveState"), "inactive", unit)

    def stall_and_wait_for_restart(self, ns, unit):
        pid = self.main_pid(ns, unit)
        restarts = int(ns.unit_property(unit, "NRestarts"))
        ns.run(["kill", "-STOP", str(pid)])
        deadline = time.monotonic() + WATCHDOG_DEADLINE
        while True:
            new = self.main_pid(ns, unit)
            if new not in (0, pid) and ns.unit_property(unit, "ActiveState") == "active":
                break
            if time.monotonic() > deadline:
                self.fail("%s was not restarted after SIGSTOP:\n%s" % (unit, ns.run(
                    ["systemctl", "status", "--no-pager", unit], check=False).stdout))
            time.sleep(0.2)
        self.assertGreater(int(ns.unit_property(unit, "NRestarts")), restarts)
        # systemd's own account, on the namespace's console.
        self.assertIn(unit + ": Watchdog timeout", ns.console_text())

    def test_a_stalled_endpoint_extension_lets_go_of_the_open_it_holds(self):
        with Boot(self.state) as ns:
            ns.install_debs([Packages.old()])
            # An upgrade starts nothing that did not run.
            ns.install_debs([Packages.new()])
            self.assert_disabled_and_inactive(ns)
            self.prepare_extension(ns)
            ns.sh("echo fine > %s/ok.txt" % WATCHED)
            # The stand-in daemon inside the namespace, where the extension finds its socket.
            ns.write("/run/vd/secret", SECRET + "\n", mode=0o600)
            ns.write("/etc/velko/es-auth-secret", SECRET + "\n", mode=0o600)
            ns.write("/etc/velko/es-socket-path", "/run/vd/d.sock\n")
            daemon = ns.popen([sys.executable, os.path.join(STANDIN_DIR, "standin_daemon.py"), "--socket",
                               "/run/vd/d.sock", "--secret-file", "/run/vd/secret", "--control", "/run/vd/ctl.sock",
                               "--log", "/run/vd/daemon.jsonl"], stdout=subprocess.DEVNULL)
            self.addCleanup(end_process, daemon)
            wait_until(lambda: os.path.exists(ns.path("/run/vd/ctl.sock")), "the daemon's control socket")
            ctl = Control(ns.path("/run/vd/ctl.sock"))
            self.addCleanup(ctl.close)
            ns.run(["systemctl", "start", ES], timeout=90)
            self.assertTrue(ctl("wait", counter="auths", at_least=1, timeout=60)["ok"])
            self.assertTrue(ctl("send_control", body=open_policy(1))["ok"])

            def holding():
                return "permission group holds " in ns.run(["journalctl", "--no-pager", "-u", ES], check=False).stdout
            wait_until(holding, "the permission group holding the watched tmpfs's opens")
            pid = self.main_pid(ns, ES)
            ns.run(["kill", "-STOP", str(pid)])
            # The kernel holds this open for the stopped extension until systemd's watchdog kills it.
            reader = ns.popen(["cat", WATCHED + "/ok.txt"], stdout=subprocess.PIPE, text=True)
            self.addCleanup(end_process, reader)
            # Held, not answered: an open the kernel does not hold ends in milliseconds.
            time.sleep(2)
            self.assertIsNone(reader.poll(), "the open was not held")
            out, _ = reader.communicate(timeout=WATCHDOG_DEADLINE)
            self.assertEqual((reader.returncode, out), (0, "fine\n"))
            ns.wait_unit(ES, "active", timeout=WATCHDOG_DEADLINE)
            self.assertNotEqual(self.main_pid(ns, ES), pid)
            self.assertIn(ES + ": Watchdog timeout", ns.console_text())

    def test_install_start_stall_reboot_upgrade_remove_purge(self):
        with Boot(self.state) as ns:
            ns.install_debs([Packages.old()])
            # Installed: both units there, neither enabled nor started.
            for unit in UNITS:
                self.assertEqual(ns.unit_property(unit, "LoadState"), "loaded", unit)
            self.assert_disabled_and_inactive(ns)
            for unit in UNITS:
                r = ns.run(["systemd-analyze", "verify", "/usr/lib/systemd/system/" + unit], check=False)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), unit)

            self.prepare_extension(ns)
            for unit in UNITS:
                # Type=notify: start returns once the extension said READY=1.
                ns.run(["systemctl", "start", unit], timeout=90)
                self.assertEqual(ns.unit_property(unit, "ActiveState"), "active", unit)
                self.assertEqual(ns.unit_property(unit, "SubState"), "running", unit)
            journal = ns.run(["journalctl", "--no-pager", "-u", ES], check=False).stdout
            self.assertIn("ES extension running", journal)
            self.assertNotIn("refused", ns.run(["journalctl", "--no-pager", "-u", ES, "-g", "watched"],
                                               check=False).stdout)

            # A stopped extension stops pinging its watchdog: systemd kills and restarts it.
            for unit in UNITS:
                self.stall_and_wait_for_restart(ns, unit)

            # A stop is SIGTERM: the endpoint extension spools its ring and exits cleanly.
            ns.run(["systemctl", "stop", ES], timeout=60)
            self.assertEqual(ns.unit_property(ES, "ActiveState"), "inactive")
            self.assertEqual(ns.unit_property(ES, "Result"), "success")
            self.assertIn("SIGTERM: stopping", ns.run(["journalctl", "--no-pager", "-u", ES], check=False).stdout)

            ns.run(["systemctl", "enable"] + list(UNITS))
        # A reboot on the same state: the enabled units start by themselves.
        with Boot(self.state) as ns:
            self.prepare_extension(ns)
            for unit in UNITS:
                ns.wait_unit(unit, "active", timeout=90)
            pids = {u: self.main_pid(ns, u) for u in UNITS}

            # A newer package over the running one restarts them.
            ns.install_debs([Packages.new()])
            self.assertEqual(ns.run(["dpkg-query", "-W", "-f", "${Version}", "velko"]).stdout, "1.0.1")
            for unit in UNITS:
                ns.wait_unit(unit, "active", timeout=90)
                self.assertNotEqual(self.main_pid(ns, unit), pids[unit], unit)
                self.assertEqual(ns.unit_property(unit, "UnitFileState"), "enabled", unit)

            # Removal plays the uninstaller: the deactivation mode's lines, the units stopped and disabled.
            r = ns.run(["apt-get", "remove", "-y", "velko"], env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=180)
            self.assertRegex(r.stdout, re.compile(r"^velko: deactivate com\.velko\.security\.ne-extension \S+",
                                                  re.M))
            self.assertRegex(r.stdout, re.compile(r"^velko: deactivate com\.velko\.security\.extension \S+", re.M))
            for unit in UNITS:
                self.assertEqual(ns.unit_property(unit, "ActiveState"), "inactive", unit)
            wants = ns.run(["ls", "-A", "/etc/systemd/system/multi-user.target.wants"], check=False).stdout
            self.assertNotIn("velko", wants)

            # Purge: nothing of the package is left, nor what it made under /etc/velko and /var.
            daemon_file = "/etc/velko/es-socket-path"
            ns.write(daemon_file, "/run/velko-daemon.sock\n")
            ns.run(["apt-get", "purge", "-y", "velko"], env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=180)
            self.assertNotIn("ii", ns.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "velko"],
                                          check=False).stdout)
            left = [f for f in package_files(Packages.new()) if ns.exists(f)]
            self.assertEqual(left, [])
            for path in ("/etc/velko/ne-teardown", "/var/lib/velko", "/var/log/velko"):
                self.assertFalse(ns.exists(path), path)
            self.assertEqual(ns.run(["find", "/etc/systemd", "-name", "com.velko.*"]).stdout, "")
            # The daemon's own file in /etc/velko stays.
            self.assertTrue(ns.exists(daemon_file))


GRANTED, REFUSED = ("velkodesk", 2491), ("velkonot", 2492)
# The granted user's approval is what the person's password typed into the desktop's
# authentication agent gives; the refused user is refused every change.
DESKTOP_RULES = """polkit.addRule(function(action, subject) {
    if (action.id.indexOf("com.velko.security.") != 0) return polkit.Result.NOT_HANDLED;
    if (action.id == "com.velko.security.network-configuration.read") return polkit.Result.NOT_HANDLED;
    if (subject.user == "velkodesk") return polkit.Result.YES;
    if (subject.user == "velkonot") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
});
"""


@unittest.skipIf(available() is not None, available() or "")
@unittest.skipIf([t for t in ("dpkg-deb", "Xvfb", "xdotool", "import", "dbus-daemon") if shutil.which(t) is None],
                 "needs dpkg-deb, Xvfb, xdotool, ImageMagick's import and dbus-daemon")
class DesktopTest(unittest.TestCase):
    """The installed VelkoAgent in a desktop session (Xvfb, the tray host, a session bus of the
    user's own) inside the namespace, against the package's own system service and polkit actions."""

    def setUp(self):
        hold_real_extension_lock(self)
        self.state = tempfile.mkdtemp(prefix="vlk-pkg-desk-", dir="/tmp")
        self.addCleanup(remove_folder, self.state)
        shutil.rmtree(SHOTS, ignore_errors=True)

    def session(self, ns, user, display, name):
        desktop = Desktop(ns, user[0], user[1], display=display)
        self.addCleanup(desktop.stop)
        agent = desktop.start_agent("/usr/bin/VelkoAgent", os.path.join(self.state, name + ".log"))
        self.addCleanup(agent.stop)
        return desktop, agent

    def shot_of_the_status_item(self, desktop, name):
        """The screen, then the status item's popover opened from the tray, as the person sees them."""
        icon = wait_until(desktop.docked, "the status item in the tray")
        self.assertIsNotNone(desktop.shot(SHOTS, name))
        desktop.click(icon["x"] + icon["size"] // 2, icon["y"] + icon["size"] // 2)
        self.assertIsNotNone(desktop.shot(SHOTS, name + "-popover"))

    def test_a_users_application_starts_both_units_only_when_authorised(self):
        with Boot(self.state, users=[GRANTED, REFUSED]) as ns:
            ns.install_debs([Packages.old()])
            ns.sh("mkdir -p %s && mount -t tmpfs -o size=8m tmpfs %s" % (WATCHED, WATCHED))
            ns.write("/etc/velko/es-watched-filesystems", WATCHED + "\n")
            ns.write("/run/vd/secret", SECRET + "\n", mode=0o600)
            ns.write("/etc/velko/es-auth-secret", SECRET + "\n", mode=0o600)
            ns.write("/etc/velko/es-socket-path", "/run/vd/d.sock\n")
            daemon = ns.popen([sys.executable, os.path.join(STANDIN_DIR, "standin_daemon.py"), "--socket",
                               "/run/vd/d.sock", "--secret-file", "/run/vd/secret", "--control", "/run/vd/ctl.sock",
                               "--log", "/run/vd/daemon.jsonl"], stdout=subprocess.DEVNULL)
            self.addCleanup(end_process, daemon)
            wait_until(lambda: os.path.exists(ns.path("/run/vd/ctl.sock")), "the daemon's control socket")
            ctl = Control(ns.path("/run/vd/ctl.sock"))
            self.addCleanup(ctl.close)
            ns.write("/etc/polkit-1/rules.d/50-velko-test.rules", DESKTOP_RULES)

            # Refused: neither unit starts; the application keeps running and says why.
            desktop, agent = self.session(ns, REFUSED, 1, "refused")
            self.assertTrue(desktop.xvfb, "Xvfb did not start in the namespace")
            self.assertEqual(agent.wait_for("Both extensions activated", "NE: The request was not authorized"),
                             "NE: The request was not authorized", agent.text())
            self.assertIn("Extension error: ES: The request was not authorized", agent.text())
            self.assertTrue(agent.running(), agent.text())
            for unit in UNITS:
                self.assertEqual((ns.unit_property(unit, "UnitFileState"), ns.unit_property(unit, "ActiveState")),
                                 ("disabled", "inactive"), unit)
            self.shot_of_the_status_item(desktop, "refused")
            self.assertTrue(agent.running(), agent.text())
            agent.stop()
            desktop.stop()

            # Granted: both units enabled and active, the endpoint extension's auth frame at the daemon.
            desktop, agent = self.session(ns, GRANTED, 0, "granted")
            self.assertEqual(agent.wait_for("Both extensions activated", "Extension error:"),
                             "Both extensions activated", agent.text())
            for unit in UNITS:
                self.assertEqual((ns.unit_property(unit, "UnitFileState"), ns.unit_property(unit, "ActiveState")),
                                 ("enabled", "active"), unit)
            self.assertTrue(ctl("wait", counter="auths", at_least=1, timeout=60)["ok"])
            self.shot_of_the_status_item(desktop, "granted")
            self.assertTrue(agent.running(), agent.text())


if __name__ == "__main__":
    sys.exit(unittest_main())
