"""The namespaced systemd the package and service tests run on: it boots the real systemd as PID 1
of private namespaces to 'running', with the real system bus, runs commands as root and as a test
user, keeps its state across a second boot, and leaves the host's mounts and cgroups as they were."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import temp_folder, unittest_main  # noqa: E402
from velko_systemd import Boot, available, host_mounts  # noqa: E402

USER = ("velkotest", 2471)


@unittest.skipIf(available() is not None, available() or "")
class BootTest(unittest.TestCase):
    def test_boots_runs_as_root_and_user_reboots_on_its_state_and_leaves_the_host_unchanged(self):
        state = temp_folder("vlk-sysd-", self)
        mounts = host_mounts()
        with Boot(state, users=[USER]) as ns:
            self.assertEqual(ns.run(["systemctl", "is-system-running"]).stdout.strip(), "running")
            self.assertEqual(ns.run(["cat", "/proc/1/comm"]).stdout.strip(), "systemd")
            self.assertEqual(ns.unit_property("dbus.service", "ActiveState"), "active")
            # The real system bus answers, and systemd on it.
            ns.run(["busctl", "--system", "get-property", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                    "org.freedesktop.systemd1.Manager", "Version"])
            self.assertEqual(ns.run(["id", "-un"], user=USER[0]).stdout.strip(), USER[0])
            # Nothing of the machine's own was started: only the test's target and what it needs.
            running = ns.run(["systemctl", "list-units", "--type=service", "--state=running", "--no-legend",
                              "--plain"]).stdout.split()
            self.assertLessEqual({u for u in running if u.endswith(".service")},
                                 {"dbus.service", "systemd-journald.service"})
            ns.write("/etc/velko-test/kept", "on the state\n")
            ns.write("/usr/lib/velko-test/kept", "in /usr\n")
        self.assertFalse(os.path.exists("/etc/velko-test/kept"))
        self.assertFalse(os.path.exists("/usr/lib/velko-test"))
        with Boot(state, users=[USER]) as ns:
            self.assertEqual(ns.read("/etc/velko-test/kept"), "on the state\n")
            self.assertEqual(ns.read("/usr/lib/velko-test/kept"), "in /usr\n")
        self.assertEqual(host_mounts(), mounts)


if __name__ == "__main__":
    sys.exit(unittest_main())
