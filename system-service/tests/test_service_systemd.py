"""VelkoSystemService on the real systemd, system bus and polkitd of a namespaced boot: a polkit
rule grants one user every Velko action and refuses another, a third has only the defaults
(an administrator's password, no authentication agent). Nobody but the granted user and root can
start or stop an extension or change the network configurations; the uninstall mode as root
stops and disables both units and removes both configurations without a prompt.

VelkoAgent itself, run by the refused user, starts neither unit and says why; run by the granted
user it ends with both units enabled and active. The application's own backends are driven the
same way by a small driver: a user with only the
defaults hears "needs user approval", is asked again with interaction allowed (no authentication
agent answers here) and the request fails with the framework's authorisation error.

Run by ctest with the service's, the application's and the driver's paths in the build tree:
    test_service_systemd.py SERVICE AGENT DRIVER"""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from velko_e2e import temp_folder, unittest_main  # noqa: E402
from velko_systemd import Boot, available  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
SERVICE = AGENT = DRIVER = ""
ADMIN, REFUSED, PLAIN = ("velkoadmin", 2481), ("velkouser", 2482), ("velkoplain", 2483)
ES, NE = "com.velko.security.extension", "com.velko.security.ne-extension"
UNITS = {ES: ES + ".service", NE: NE + ".service"}
STORE = "/var/lib/velko/network-configurations/configurations.json"

RULES = """polkit.addRule(function(action, subject) {
    if (action.id.indexOf("com.velko.security.") != 0) return polkit.Result.NOT_HANDLED;
    if (action.id == "com.velko.security.network-configuration.read") return polkit.Result.NOT_HANDLED;
    if (subject.user == "velkoadmin") return polkit.Result.YES;
    if (subject.user == "velkouser") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
});
"""
# Stand-ins for the extensions' units: the service's part is enabling, starting and stopping them.
STAND_IN_UNIT = """[Unit]
Description=stand-in for %s

[Service]
ExecStart=/bin/sleep infinity

[Install]
WantedBy=multi-user.target
"""
FILTER_ON = {"localizedDescription": "Velko", "enabled": True,
             "provider": {"filterSockets": True, "filterPackets": False, "organization": "Velko"}}
PROXY_ON = {"localizedDescription": "Velko", "enabled": True,
            "protocol": {"providerBundleIdentifier": NE, "serverAddress": "127.0.0.1"}}


def activation(identifier, replace=False):
    return json.dumps({"identifier": identifier, "bundleVersion": "1", "bundleShortVersion": "1.0",
                       "replace": replace})


@unittest.skipIf(available() is not None, available() or "")
class ServiceOnSystemd(unittest.TestCase):
    def setUp(self):
        state = temp_folder("vlk-svc-", self)
        self.ns = Boot(state, users=[ADMIN, REFUSED, PLAIN])
        self.ns.start()
        self.addCleanup(self.ns.stop)
        self.ns.wait_running()
        ns = self.ns
        with open(os.path.join(DATA, "com.velko.security.SystemService.conf")) as f:
            ns.write("/usr/share/dbus-1/system.d/com.velko.security.SystemService.conf", f.read())
        with open(os.path.join(DATA, "com.velko.security.policy")) as f:
            ns.write("/usr/share/polkit-1/actions/com.velko.security.policy", f.read())
        ns.write("/usr/share/dbus-1/system-services/com.velko.security.SystemService.service",
                 "[D-BUS Service]\nName=com.velko.security.SystemService\nExec=%s\nUser=root\n"
                 "SystemdService=velko-system-service.service\n" % SERVICE)
        ns.write("/etc/systemd/system/velko-system-service.service",
                 "[Service]\nType=dbus\nBusName=com.velko.security.SystemService\nExecStart=%s\n" % SERVICE)
        for unit in UNITS.values():
            ns.write("/etc/systemd/system/" + unit, STAND_IN_UNIT % unit)
        ns.write("/etc/polkit-1/rules.d/50-velko-test.rules", RULES)
        ns.run(["systemctl", "daemon-reload"])
        ns.run(["busctl", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReloadConfig"])

    def call(self, method, argument="", user=None):
        """(domain, code, description, payload) or the bus error's message."""
        r = self.ns.run(["busctl", "--system", "--json=short", "--allow-interactive-authorization=no",
                         "--timeout=60", "call", "com.velko.security.SystemService",
                         "/com/velko/security/SystemService", "com.velko.security.SystemService1", method, "s",
                         argument], user=user, check=False)
        if r.returncode != 0:
            return r.stderr.strip()
        domain, code, description, payload = json.loads(r.stdout)["data"]
        return domain, code, description, json.loads(payload)

    def unit(self, identifier):
        u = UNITS[identifier]
        return self.ns.unit_property(u, "ActiveState"), self.ns.unit_property(u, "UnitFileState")

    def test_only_the_authorised_change_anything_and_root_tears_down_without_a_prompt(self):
        ns = self.ns
        # Refused and unprompted users cannot start an extension.
        # (busctl prints the bus's AccessDenied as "Access denied".)
        for user, why in ((REFUSED[0], "Access denied"), (PLAIN[0], "needs an administrator")):
            for identifier in UNITS:
                answer = self.call("ActivateExtension", activation(identifier), user=user)
                self.assertIn(why, answer)
                self.assertEqual(self.unit(identifier), ("inactive", "disabled"))
        # Reading is anyone's.
        state = self.call("ExtensionState", ES, user=REFUSED[0])
        self.assertEqual(state[0], "", state)
        self.assertIsNone(state[3]["installed"])

        # The granted user starts both: enabled and active, the version on record.
        for identifier in UNITS:
            answer = self.call("ActivateExtension", activation(identifier), user=ADMIN[0])
            self.assertEqual(answer[:2], ("", 0), answer)
            self.assertEqual(self.unit(identifier), ("active", "enabled"))
        self.assertEqual(self.call("ExtensionState", ES, user=PLAIN[0])[3]["installed"],
                         {"bundleVersion": "1", "bundleShortVersion": "1.0"})
        # Replacing restarts the running unit.
        pid = ns.unit_property(UNITS[ES], "MainPID")
        self.assertEqual(self.call("ActivateExtension", activation(ES, replace=True), user=ADMIN[0])[:2], ("", 0))
        self.assertEqual(self.unit(ES), ("active", "enabled"))
        self.assertNotEqual(ns.unit_property(UNITS[ES], "MainPID"), pid)

        # The configurations: saved by the granted user, root's alone.
        self.assertEqual(self.call("SaveFilter", json.dumps(FILTER_ON), user=ADMIN[0])[:2], ("", 0))
        saved = self.call("SaveProxy", json.dumps(PROXY_ON), user=ADMIN[0])
        self.assertEqual(saved[:2], ("", 0), saved)
        proxy = saved[3]["id"]
        self.assertEqual(self.call("StartTunnel", proxy, user=ADMIN[0])[:2], ("", 0))
        self.assertEqual(ns.run(["stat", "-c", "%u %a", STORE]).stdout.split(), ["0", "600"])
        stored = ns.read(STORE)

        # Nobody else can stop an extension or switch a configuration off.
        filter_off = dict(FILTER_ON, enabled=False)
        proxy_off = dict(PROXY_ON, id=proxy, enabled=False)
        attempts = [("DeactivateExtension", ES), ("DeactivateExtension", NE), ("RemoveFilter", ""),
                    ("RemoveProxy", proxy), ("StopTunnel", proxy), ("SaveFilter", json.dumps(filter_off)),
                    ("SaveProxy", json.dumps(proxy_off)), ("ActivateExtension", activation(ES, replace=True))]
        for user in (REFUSED[0], PLAIN[0]):
            for method, argument in attempts:
                answer = self.call(method, argument, user=user)
                self.assertIsInstance(answer, str, "%s %s by %s: %r" % (method, argument, user, answer))
        for identifier in UNITS:
            self.assertEqual(self.unit(identifier), ("active", "enabled"))
        self.assertEqual(ns.read(STORE), stored)

        # An invalid configuration is refused with its reason, the stored one unchanged.
        bad = dict(PROXY_ON, protocol={"providerBundleIdentifier": "com.example.other", "serverAddress": "x"})
        answer = self.call("SaveProxy", json.dumps(bad), user=ADMIN[0])
        self.assertEqual(answer[:2], ("NEVPNErrorDomain", 1), answer)
        self.assertIn("not the Velko network extension", answer[2])
        self.assertEqual(ns.read(STORE), stored)

        # The uninstall mode as root: no prompt, both units stopped and disabled, both
        # configurations removed, one line per extension, status 0.
        r = ns.run([AGENT, "--deactivate-extensions"], check=False, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len([ln for ln in r.stdout.splitlines() if ln.strip()]), 2, r.stdout)
        for identifier in UNITS:
            self.assertEqual(self.unit(identifier), ("inactive", "disabled"))
        doc = json.loads(ns.read(STORE))
        self.assertNotIn("filter", doc)
        self.assertEqual(doc.get("proxies", []), [])

        # A unit that does not exist: "not installed".
        ns.run(["rm", "/etc/systemd/system/" + UNITS[ES]])
        ns.run(["systemctl", "daemon-reload"])
        answer = self.call("DeactivateExtension", ES)
        self.assertEqual(answer[:2], ("OSSystemExtensionErrorDomain", 4), answer)

    def drive(self, *argv, user=None):
        """The driver's lines (it runs as `user`, from a copy inside the namespace anyone may run)."""
        inside = "/usr/local/libexec/velko-test/request-driver"
        if not self.ns.exists(inside):
            self.ns.run(["mkdir", "-p", os.path.dirname(inside)])
            shutil.copyfile(DRIVER, self.ns.path(inside))
            self.ns.run(["chmod", "755", inside])
        return self.ns.run([inside] + list(argv), user=user, timeout=90).stdout.splitlines()

    def test_the_applications_backends_ask_the_person_and_say_why(self):
        # Only the defaults: the person would be asked; no agent answers, so it fails, and says so.
        lines = self.drive("activate", ES, user=PLAIN[0])
        self.assertEqual(lines[0], "needs user approval", lines)
        self.assertTrue(lines[1].startswith("failed OSSystemExtensionErrorDomain 13 The request was not authorized"),
                        lines)
        self.assertEqual(self.unit(ES), ("inactive", "disabled"))
        lines = self.drive("save-filter", user=PLAIN[0])
        self.assertTrue(lines[0].startswith("failed NEFilterErrorDomain 5 permission denied"), lines)
        self.assertFalse(self.ns.exists(STORE))

        # The granted user: activation, then the replacement question on the next one.
        self.assertEqual(self.drive("activate", ES, user=ADMIN[0]), ["finished 0"])
        self.assertEqual(self.unit(ES), ("active", "enabled"))
        self.assertEqual(self.drive("activate", ES, "cancel", user=ADMIN[0]),
                         ["replace 1.0/1 -> 1.0/1", "failed OSSystemExtensionErrorDomain 11 The request was canceled"])
        self.assertEqual(self.drive("save-filter", user=ADMIN[0]), ["saved"])

        # The refused user cannot stop it or remove the filter; refused at once, no prompt.
        lines = self.drive("deactivate", ES, user=REFUSED[0])
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("failed OSSystemExtensionErrorDomain 13"), lines)
        self.assertEqual(self.unit(ES), ("active", "enabled"))
        self.assertTrue(self.drive("remove-filter", user=REFUSED[0])[0].startswith("failed NEFilterErrorDomain 5"))
        self.assertIn('"filter"', self.ns.read(STORE))

        # A unit that is not there: "not installed" (the framework's code 4).
        self.ns.run(["rm", "/etc/systemd/system/" + UNITS[NE]])
        self.ns.run(["systemctl", "daemon-reload"])
        self.assertTrue(self.drive("deactivate", NE)[0].startswith("failed OSSystemExtensionErrorDomain 4"))

    def run_agent(self, user):
        """VelkoAgent in `user`'s name (offscreen: no display is needed for its activation
        requests) until both requests have their answer; its log, and whether it still ran."""
        script = r"""
            log=/tmp/agent-$(id -un).log
            QT_QPA_PLATFORM=offscreen HOME=/var/lib/velko-test-home/$(id -un) "$0" > "$log" 2>&1 & p=$!
            i=0
            while [ $i -lt 600 ] && ! grep -q -e "Both extensions activated" -e "Extension error: ES: .*; NE: " "$log"; do
                sleep 0.1; i=$((i+1))
            done
            sleep 0.5
            if kill -0 $p 2>/dev/null; then echo "still running"; fi
            kill $p; wait $p
            cat "$log"
        """
        out = self.ns.run(["sh", "-c", script, AGENT], user=user, timeout=120).stdout
        return out, out.startswith("still running")

    def test_the_application_run_by_a_user(self):
        # Refused: neither unit starts, and the application keeps running and says why.
        log, running = self.run_agent(REFUSED[0])
        self.assertTrue(running, log)
        self.assertIn("Extension error: ES: The request was not authorized", log)
        self.assertIn("NE: The request was not authorized", log)
        for identifier in UNITS:
            self.assertEqual(self.unit(identifier), ("inactive", "disabled"))
        self.assertFalse(self.ns.exists(STORE))
        # Granted: both units enabled and active, both configurations saved for the network
        # extension to follow.
        log, running = self.run_agent(ADMIN[0])
        self.assertTrue(running, log)
        self.assertIn("Both extensions activated", log)
        for identifier in UNITS:
            self.assertEqual(self.unit(identifier), ("active", "enabled"))
        doc = json.loads(self.ns.read(STORE))
        self.assertTrue(doc["filter"]["enabled"], doc)
        self.assertEqual([p["status"] for p in doc["proxies"]], [3], doc)


if __name__ == "__main__":
    SERVICE, AGENT, DRIVER = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
    sys.exit(unittest_main())
