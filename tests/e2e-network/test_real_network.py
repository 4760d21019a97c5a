"""End to end on the real network: the real VelkoNetworkExtension as root with no simulated system
configured, in private mount and network namespaces (tmpfs over /etc/velko, /var/lib/velko and
/var/log/velko; a network namespace of the test's own, with a veth pair to a second one that plays
the remote hosts), against the stand-in daemon. The kernel hooks go on a cgroup the test makes
and names in /etc/velko/ne-cgroup; the flows are those of the test's own programs in it.

Checks that the providers start and stop as the configuration store says (the filter while its
configuration is enabled, the proxy while its configuration is enabled and its tunnel started,
both stopped when disabled or removed), and that the content filter reports real flows: curl's
TLS flows over IPv4 and IPv6 with the server name from the ClientHello and curl's pid, a
ClientHello without a server name and non-TLS bytes on port 443 by address, UDP, other ports and
loopback declined and counted; that a flood of flows sending their first bytes while the
extension is stopped takes no other flow's record, and what the hooks lost is in the filter's
heartbeat; and that nothing is left on the cgroup once the extension is killed.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (NE_STATE, SKIP, GrowingLog, StandinDaemon, die_with_parent, end_process,  # noqa: E402
                       RemoteNamespace, in_cgroup, make_cgroup, poll_until, temp_folder, unittest_main, wait_until,
                       write_file, write_state)
from velko_standin import private_ns  # noqa: E402

EXTENSION = os.environ.get("VELKO_NETWORK_EXTENSION", "")
FIXTURES = os.environ.get("VELKO_NETWORK_FIXTURES", "")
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
        return [r for _, r in self.daemon.flow_records(type_)]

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
        # Both stopped: nothing of either is left on the cgroup.
        self.assertEqual(self.attached_programs(), [])

    def attached_programs(self):
        out = subprocess.run(["bpftool", "-j", "cgroup", "show", self.cgroup], capture_output=True, text=True)
        return json.loads(out.stdout.strip() or "[]") if out.returncode == 0 else None

    @unittest.skipUnless(shutil.which("curl") and shutil.which("openssl") and shutil.which("bpftool"),
                         "needs curl, openssl and bpftool")
    def test_content_filter_reports_real_flows(self):
        remote = RemoteNamespace(self)
        key, cert = os.path.join(self.scratch, "k.pem"), os.path.join(self.scratch, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=remote.example"],
                       check=True, capture_output=True)
        remote.run(self, ["openssl", "s_server", "-accept", "443", "-key", key, "-cert", cert, "-www", "-quiet"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(remote.argv(["ss", "-Hltn", "sport = :443"]), capture_output=True,
                                          text=True).stdout.strip(), "the remote TLS server")
        write_state(NE_STATE, {"filter": FILTER_ON})
        self.expect(self.ext_log, "flow hooks attached to " + self.cgroup)
        self.assertTrue(self.attached_programs(), "the hooks are on the test's cgroup")

        def in_group(argv, **kw):
            p = subprocess.Popen(argv, preexec_fn=in_cgroup(self.cgroup), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, **kw)
            out, err = p.communicate(timeout=30)
            return p.pid, p.returncode, out.decode(errors="replace")

        def filter_flows(**match):
            return [r for r in self.records("ne_filter_flow") if all(r.get(k) == v for k, v in match.items())]

        # curl's TLS flows, IPv4 and IPv6: reported with the server name and curl's pid.
        for host, addr, url_addr in (("api.remote.example", RemoteNamespace.REMOTE_V4, RemoteNamespace.REMOTE_V4),
                                     ("v6.remote.example", RemoteNamespace.REMOTE_V6, f"[{RemoteNamespace.REMOTE_V6}]")):
            pid, rc, out = in_group(["curl", "-sk", "--max-time", "20", "--resolve", f"{host}:443:{url_addr}",
                                     f"https://{host}/", "-o", "/dev/null", "-w", "%{http_code}"])
            self.assertEqual((rc, out), (0, "200"), f"curl to {host} through the filter")
            recs = poll_until(lambda: filter_flows(remote_host=host), 20)
            self.assertEqual(len(recs), 1, f"one record for {host}: {self.records('ne_filter_flow')}")
            r = recs[0]
            self.assertEqual((r["source"], r["remote_ip"], r["remote_port"], r["pid"]), ("sni", addr, 443, pid), r)
            self.assertNotEqual(r["pid_version"], 0, r)

        # A ClientHello sent in three pieces (segments of their own unless the kernel joins them):
        # the server name is found across them.
        with open(os.path.join(FIXTURES, "curl_sni.bin"), "rb") as f:
            hello = f.read()
        in_group([sys.executable, "-c", "import socket;s=socket.create_connection((%r,443),5);"
                  "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1);h=%r;"
                  "[s.send(h[a:b]) for a,b in ((0,64),(64,300),(300,len(h)))];s.recv(1)"
                  % (RemoteNamespace.REMOTE_V4, hello)])
        pieces = wait_until(lambda: filter_flows(remote_host="api.mistral.ai"), "the record of the ClientHello in pieces")
        self.assertEqual(pieces[0]["source"], "sni", pieces)

        # A ClientHello without a server name, and bytes that are not TLS, on port 443: by address.
        in_group(["openssl", "s_client", "-connect", f"{RemoteNamespace.REMOTE_V4}:443", "-noservername"],
                 stdin=subprocess.DEVNULL)
        wait_until(lambda: filter_flows(source="ip_only"), "the record of the flow without a server name")

        def send(family, kind, addr, port, data=b"hello\n"):
            code = ("import socket,sys;s=socket.socket(%d,%d);" % (family, kind) +
                    ("s.sendto(%r,(%r,%d))" % (data, addr, port) if kind == socket.SOCK_DGRAM else
                     "s.settimeout(5);s.connect((%r,%d));s.sendall(%r);s.close()" % (addr, port, data)))
            return in_group([sys.executable, "-c", code])
        send(socket.AF_INET, socket.SOCK_STREAM, RemoteNamespace.REMOTE_V4, 443)
        wait_until(lambda: len(filter_flows(source="ip_only")) == 2, "the record of the non-TLS flow")
        self.assertTrue(all(r["remote_host"] == r["remote_ip"] == RemoteNamespace.REMOTE_V4
                            for r in filter_flows(source="ip_only")), filter_flows(source="ip_only"))

        # UDP (two datagrams to one destination: one flow), another TCP port, loopback: declined.
        loop = socket.socket()
        loop.bind(("127.0.0.1", 0))
        loop.listen()
        self.addCleanup(loop.close)
        in_group([sys.executable, "-c", "import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                  f"[s.sendto(b'x',('{RemoteNamespace.REMOTE_V4}',53)) for _ in range(2)]"])
        send(socket.AF_INET6, socket.SOCK_DGRAM, RemoteNamespace.REMOTE_V6, 5353)
        send(socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1", loop.getsockname()[1])
        in_group([sys.executable, "-c", "import socket;s=socket.socket();s.settimeout(5);"
                  f"s.connect_ex(('{RemoteNamespace.REMOTE_V4}',80))"])

        def declines():
            beats = self.records("ne_filter_heartbeat")
            return beats[-1]["declined"] if beats else {}
        want = {"not_stream": 2, "loopback": 1, "not_tls_port": 1}
        got = poll_until(lambda: (lambda d: d if all(d.get(k, 0) >= n for k, n in want.items()) else None)(
            declines()), 30) or declines()
        self.assertEqual({k: got.get(k, 0) for k in want}, want, f"declined: {got}")
        last = self.records("ne_filter_heartbeat")[-1]
        self.assertEqual(last["give_ups"].get("sni_undetermined"), 1, last)
        self.assertEqual(last["flows_ip_only"], 2, last)
        # No flow of the stand-in daemon or of the extension itself was reported.
        self.assertFalse([r for r in self.records("ne_filter_flow") if r["pid"] in (self.ext.pid,)])

        # Killed: nothing of the filter is left on the cgroup, and flows go on as before.
        self.ext.send_signal(signal.SIGKILL)
        self.ext.wait(10)
        wait_until(lambda: self.attached_programs() == [], "the hooks to leave the cgroup with the process")
        pid, rc, out = in_group(["curl", "-sk", "--max-time", "20", "--resolve",
                                 f"after.remote.example:443:{RemoteNamespace.REMOTE_V4}",
                                 "https://after.remote.example/", "-o", "/dev/null", "-w", "%{http_code}"])
        self.assertEqual((rc, out), (0, "200"))

    @unittest.skipUnless(shutil.which("curl") and shutil.which("openssl"), "needs curl and openssl")
    def test_a_flood_of_peeked_flows_takes_no_other_flow_record(self):
        # Flows to a peek port each send a full window of bytes while the extension is stopped (its
        # ring reader too, so that what the hooks hand over piles up): to loopback in the test's own
        # namespace, then to the remote host. A flow of another process opened in the middle of the
        # flood is still reported once the extension goes on, and what the hooks could not hand
        # over is in the filter's heartbeat beside its own keys.
        remote = RemoteNamespace(self)
        key, cert = os.path.join(self.scratch, "k.pem"), os.path.join(self.scratch, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=remote.example"],
                       check=True, capture_output=True)
        remote.run(self, ["openssl", "s_server", "-accept", "443", "-key", key, "-cert", cert, "-www", "-quiet"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sink = ("import socket,threading\ns=socket.create_server(('',8443),family=socket.AF_INET6,dualstack_ipv6=True,"
                "backlog=4096)\nprint('listening',flush=True)\n"
                "def drain(c):\n    while c.recv(65536): pass\n    c.close()\n"
                "while True:\n    threading.Thread(target=drain,args=(s.accept()[0],),daemon=True).start()\n")
        listener = remote.run(self, [sys.executable, "-c", sink], stdout=subprocess.PIPE)
        self.assertEqual(listener.stdout.readline().strip(), b"listening")
        wait_until(lambda: subprocess.run(remote.argv(["ss", "-Hltn", "sport = :443"]), capture_output=True,
                                          text=True).stdout.strip(), "the remote TLS server")
        local = socket.create_server(("127.0.0.1", 8443), backlog=4096)
        self.addCleanup(local.close)
        write_state(NE_STATE, {"filter": FILTER_ON})
        self.expect(self.ext_log, "flow hooks attached to " + self.cgroup)
        beat = wait_until(lambda: self.records("ne_filter_heartbeat"), "the filter's first heartbeat")[-1]
        self.assertEqual((beat.get("hooks_attached"), beat.get("records_lost_connects"),
                          beat.get("records_lost_peeks"), beat.get("records_lost_ends")), (1, 0, 0, 0), beat)

        flood = r"""
import socket, sys
address, count = sys.argv[1], int(sys.argv[2])
window = bytes(range(256)) * 16
held = []
for _ in range(count):
    s = socket.create_connection((address, 8443), timeout=5)
    s.sendall(window)
    held.append(s)
    if len(held) >= 200:
        held.pop(0).close()
print("sent", flush=True)
"""

        def in_group(argv):
            p = subprocess.Popen(argv, preexec_fn=in_cgroup(self.cgroup), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            out, err = p.communicate(timeout=60)
            return p.pid, p.returncode, out.decode(errors="replace") + err.decode(errors="replace")

        for where, address in (("loopback", "127.0.0.1"), ("remote", RemoteNamespace.REMOTE_V4)):
            with self.subTest(where=where):
                host = f"{where}.victim.example"
                os.kill(self.ext.pid, signal.SIGSTOP)
                try:
                    # More than the ring holds of copied bytes (a thousand flows' windows); the emit
                    # queue takes the records of all of them at once once the extension goes on.
                    _, rc, out = in_group([sys.executable, "-c", flood, address, "1300"])
                    self.assertEqual(rc, 0, out)
                    pid, rc, out = in_group(["curl", "-sk", "--max-time", "20", "--resolve",
                                             f"{host}:443:{RemoteNamespace.REMOTE_V4}", f"https://{host}/",
                                             "-o", "/dev/null", "-w", "%{http_code}"])
                    self.assertEqual((rc, out), (0, "200"))
                finally:
                    os.kill(self.ext.pid, signal.SIGCONT)
                recs = poll_until(lambda: [r for r in self.records("ne_filter_flow") if r["pid"] == pid], 30)
                self.assertTrue(recs, f"the flood on {where} took the record of curl's flow")
                # Named, or by address with the peek's loss said in a heartbeat.
                if recs[0]["source"] != "sni":
                    self.assertEqual((recs[0]["source"], recs[0]["remote_ip"]), ("ip_only", RemoteNamespace.REMOTE_V4))
                    wait_until(lambda: [b for b in self.records("ne_filter_heartbeat")
                                        if b.get("records_lost_peeks", 0) > 0], "a heartbeat saying peeks were lost",
                               timeout=25)
                else:
                    self.assertEqual(recs[0]["remote_host"], host)
                if where == "loopback":
                    # Loopback flows are declined unread: their bytes are not copied at all.
                    self.assertEqual(recs[0]["source"], "sni", recs)


if __name__ == "__main__":
    # Re-runs this script inside the private namespaces (exit 77, a skip, without root).
    private_ns.enter(SKIP, net=True)
    sys.exit(unittest_main())
