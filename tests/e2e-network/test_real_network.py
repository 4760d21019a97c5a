"""End to end on the real network: the real VelkoNetworkExtension as root with no simulated system
configured, in private mount and network namespaces (tmpfs over /etc/velko, /var/lib/velko and
/var/log/velko; a loopback of its own), against the stand-in daemon.

Checks that the providers start and stop as the configuration store says: the filter while its
configuration is enabled, the proxy while its configuration is enabled and its tunnel started,
both stopped when disabled or removed.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (NE_STATE, SKIP, GrowingLog, StandinDaemon, die_with_parent, end_process,  # noqa: E402
                       make_cgroup, temp_folder, unittest_main, wait_until, write_file, write_state)
from velko_standin import private_ns  # noqa: E402

EXTENSION = os.environ.get("VELKO_NETWORK_EXTENSION", "")
DIAG = "/var/log/velko/ne-diag.log"

FILTER_ON = {"localizedDescription": "Velko", "enabled": True,
             "provider": {"filterSockets": True, "filterPackets": False, "organization": "Velko"}}
PROXY = {"id": "E2E", "localizedDescription": "Velko", "enabled": True,
         "protocol": {"providerBundleIdentifier": "com.velko.security.ne", "serverAddress": "127.0.0.1"}}


class RealNetworkTest(unittest.TestCase):
    def setUp(self):
        self.scratch = temp_folder("velko-e2e-real-", self)
        private_ns.mount_private_dirs(self.scratch)
        write_file("/etc/velko/es-auth-secret", "e2e-secret\n")
        os.makedirs(os.path.dirname(NE_STATE), mode=0o700, exist_ok=True)
        # The kernel hooks go on a cgroup of the test's own (named by the root setting).
        self.cgroup = make_cgroup(self)
        write_file("/etc/velko/ne-cgroup", self.cgroup + "\n")
        os.chmod("/etc/velko/ne-cgroup", 0o644)
        self.daemon = StandinDaemon(self.scratch, "/etc/velko/es-auth-secret",
                                    socket_path="/var/lib/velko/es-events.sock")
        self.addCleanup(self.daemon.stop)
        self.ext_log = GrowingLog(os.path.join(self.scratch, "extension.stderr"))
        with open(self.ext_log.path, "w") as err:
            self.ext = subprocess.Popen([EXTENSION], stdout=err, stderr=err, preexec_fn=die_with_parent)
        self.addCleanup(end_process, self.ext, None, 5)
        self.addCleanup(lambda: print("extension log:\n" + self.ext_log.text()[-6000:]) if self.failed() else None)
        self.expect(self.ext_log, "following the network-extension configurations")

    def failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        return bool(result and (result.failures or result.errors))

    def expect(self, log, needle, mark=0):
        self.assertTrue(log.wait(needle, mark), f"timed out waiting for {needle!r} in {log.path}")

    def records(self, type_):
        out = []
        for e in self.daemon.events():
            if e.get("event") != "record":
                continue
            rec = e.get("record") if isinstance(e.get("record"), dict) else None
            if rec is None and "payload" in e:
                try:
                    rec = json.loads(e["payload"])
                except ValueError:
                    rec = None
            if rec is not None and rec.get("type") == type_:
                out.append(rec)
        return out

    def test_providers_follow_the_configuration_store(self):
        diag, ext = GrowingLog(DIAG), self.ext_log
        # The filter's configuration, enabled: the filter starts.
        write_state(NE_STATE, {"filter": FILTER_ON})
        self.expect(diag, " [NE] ContentFilterProvider.startFilter called\n")
        self.expect(ext, "content filter started")
        # A proxy configuration runs only once its tunnel is started (status 3).
        mark = ext.mark()
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [dict(PROXY, status=1)]})
        self.expect(ext, "configurations: filter on, proxy off", mark)
        self.assertNotIn("startProxy called", ext.since(mark))
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [dict(PROXY, status=3)]})
        self.expect(diag, " [NE] startProxy called\n")
        self.expect(ext, "transparent proxy started")
        self.assertNotIn("content filter stopped", ext.since(mark))
        # Both heartbeats come (the first of each 2 s after its provider's start).
        wait_until(lambda: self.records("ne_heartbeat") and self.records("ne_filter_heartbeat"), "both heartbeats")
        # Disabled: the filter stops as the person's choice (reason 1).
        write_state(NE_STATE, {"filter": dict(FILTER_ON, enabled=False), "proxies": [dict(PROXY, status=3)]})
        self.expect(diag, " [NE] ContentFilterProvider.stopFilter reason=1 ")
        # Removed: the proxy stops as removed (reason 12).
        write_state(NE_STATE, {})
        self.expect(ext, "[NEProxy] stopProxy called: reason=12")
        # A store that others can write counts as nothing.
        mark = ext.mark()
        write_state(NE_STATE, {"filter": FILTER_ON})
        self.expect(ext, "content filter started", mark)
        mark = ext.mark()
        os.chmod(NE_STATE, 0o666)
        self.expect(ext, "configuration store ignored", mark)
        self.expect(ext, "content filter stopped", mark)


if __name__ == "__main__":
    # Re-runs this script inside the private namespaces (exit 77, a skip, without root).
    private_ns.enter(SKIP, net=True)
    sys.exit(unittest_main())
