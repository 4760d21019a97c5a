"""End to end on the real network: the transparent proxy's kernel redirect, with real curl flows.

Runs as root in private mount and network namespaces of its own (tmpfs over /etc/velko,
/var/lib/velko and /var/log/velko; an /etc/hosts of its own). A second network namespace, joined by
a veth pair, stands for the internet: TLS servers (openssl s_server) on three addresses that the
private /etc/hosts names as a model-provider API host, a browser-chat host and a host that is
neither. The real VelkoNetworkExtension runs with no simulated system: its configuration store
asks for the proxy and the content filter, its BPF hooks attach to a cgroup of the test's own (named by the root file
/etc/velko/ne-cgroup), where the test's curl processes and the stand-in daemon run. The stand-in
daemon takes the event socket and the relay port 9091, and relays to the API host's real server.

Checks: the API flow reaches the daemon's relay with the handshake (its host, port 443 and curl's
pid) and completes TLS behind it, with an "api" flow record carrying curl's pid; the browser-chat
flow is observed ("browser_chat" record, curl's pid) and reaches its server; the other host
reaches its server unchanged with no proxy record, and the content filter reports it with its
server name and curl's pid. Then every way the proxy can go leaves the
network as it was: with the relay's daemon killed, flows reach their servers unrelayed; with the
proxy's configuration switched off and after SIGKILL of the extension, the redirect table is gone
within a second and all three hosts are reached directly. Silent connections held by another user
leave, once closed, no thread or descriptor of the extension behind. A passed-on flow keeps its
bytes both ways at once next to a relayed one, passes each way's end on as a half-close and a
reset as a reset, and held open by the dozen adds no thread.
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (NE_STATE, SKIP, GrowingLog, StandinDaemon, cgroup2_root, die_with_parent,  # noqa: E402
                       end_process, in_cgroup, make_cgroup, poll_until, temp_folder, unittest_main, wait_until,
                       read_json_lines, write_file, write_state)
from velko_standin import internet_ns, private_ns  # noqa: E402

EXTENSION = os.environ.get("VELKO_NETWORK_EXTENSION", "")
RELAY_PORT = 9091
TABLE = "velko_proxy"
HOSTS = {"api.anthropic.com": "10.88.0.2", "claude.ai": "10.88.0.3", "neither.example": "10.88.0.4",
         "ab.chatgpt.com": "10.88.0.5"}
# A claimed host that classifies as nothing: its flows are passed on, and the tests of the bytes
# of a passed-on flow put a server of their own there.
PASSED = "ab.chatgpt.com"
FLOOD_SOURCE = "10.88.0.201"
# Holds 400 silent connections to the address it is given until its stdin closes.
SILENT_HOLDER = r"""
import socket, sys
held = []
for _ in range(400):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((sys.argv[1], 443))
    except BlockingIOError:
        pass
    held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""
FILTER_ON = {"localizedDescription": "Velko", "enabled": True,
             "provider": {"filterSockets": True, "filterPackets": False, "organization": "Velko"}}
PROXY = {"id": "E2E", "localizedDescription": "Velko", "enabled": True, "status": 3,
         "protocol": {"providerBundleIdentifier": "com.velko.security.ne", "serverAddress": "127.0.0.1"}}


def table_present():
    return f"table inet {TABLE}" in subprocess.run(["nft", "list", "tables"], capture_output=True,
                                                    text=True).stdout


def claimed_addresses():
    r = subprocess.run(["nft", "-j", "list", "set", "inet", TABLE, "claimed4"], capture_output=True, text=True)
    if r.returncode != 0:
        return set()
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        return set()
    for item in doc.get("nftables", []):
        if "set" in item:
            return {e if isinstance(e, str) else json.dumps(e) for e in item["set"].get("elem", [])}
    return set()


@unittest.skipUnless(shutil.which("curl") and shutil.which("openssl") and shutil.which("nft")
                     and shutil.which("nsenter"), "needs curl, openssl, nft and nsenter")
class RealProxyTest(unittest.TestCase):
    def setUp(self):
        self.scratch = temp_folder("velko-e2e-proxy-", self)
        private_ns.mount_private_dirs(self.scratch)
        write_file("/etc/velko/es-auth-secret", "e2e-secret\n")

        self.cgroup = make_cgroup(self, "velko-e2e-proxy")
        write_file("/etc/velko/ne-cgroup", self.cgroup + "\n")
        os.chmod("/etc/velko/ne-cgroup", 0o644)

        self.internet = internet_ns.Internet(self.scratch, HOSTS)
        self.addCleanup(self.internet.stop)

        self.start_daemon()
        os.makedirs(os.path.dirname(NE_STATE), mode=0o700, exist_ok=True)
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [PROXY]})
        self.ext_log = GrowingLog(os.path.join(self.scratch, "extension.stderr"))
        self.start_extension()

    def start_daemon(self):
        # The daemon relays to the API host's real server: its own connection there is redirected
        # too, and passed on because it is the daemon's.
        self.daemon = StandinDaemon(
            self.scratch, "/etc/velko/es-auth-secret", socket_path="/var/lib/velko/es-events.sock",
            extra=["--relay-port", str(RELAY_PORT), "--relay-target", f"{HOSTS['api.anthropic.com']}:443"],
            ready=lambda d: any(e.get("event") == "relay_listening" for e in d.events()))
        with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
            f.write(str(self.daemon.proc.pid))
        write_file("/etc/velko/daemon.pid", f"{self.daemon.proc.pid}\n")
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        if self.daemon.proc.poll() is None:
            self.daemon.stop()
            return
        try:  # killed by the test: only its control connection is left
            self.daemon.ctl.close()
        except OSError:
            pass

    def start_extension(self):
        with open(self.ext_log.path, "a") as err:
            self.ext = subprocess.Popen([EXTENSION], stdout=err, stderr=err, preexec_fn=die_with_parent)
        self.addCleanup(end_process, self.ext, None, 5)
        self.addCleanup(lambda: print("extension log:\n" + self.ext_log.text()[-6000:]) if self.failed() else None)
        wait_until(lambda: any(e.get("event") == "auth" and e.get("ok") for e in self.daemon.events()),
                   "the extension to authenticate on the event socket")
        wait_until(lambda: claimed_addresses() == set(HOSTS.values()) - {HOSTS["neither.example"]},
                   "the redirect table with the claimed hosts' addresses")
        # The filter starts after the proxy: its hooks see the flows opened once they are attached.
        wait_until(lambda: "flow hooks attached" in self.ext_log.text(), "the content filter's hooks")

    def failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        return bool(result and (result.failures or result.errors))

    def curl(self, host):
        p = subprocess.Popen(["curl", "-sk", "--max-time", "10", f"https://{host}/", "-o", "-", "-w",
                              "\n%{http_code}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=in_cgroup(self.cgroup))
        out, err = p.communicate(timeout=30)
        return p.pid, p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def assert_reached(self, host):
        pid, rc, out, err = self.curl(host)
        self.assertEqual((rc, out.strip()[-3:]), (0, "200"), f"curl {host}: {err.strip()}")
        return pid, out

    def flow_records(self, kind):
        out = []
        for e in self.daemon.events():
            rec = e.get("record") if isinstance(e.get("record"), dict) else None
            if rec is None and isinstance(e.get("payload"), str):
                try:
                    rec = json.loads(e["payload"])
                except ValueError:
                    rec = None
            if rec and rec.get("type") == "ne_flow" and rec.get("kind") == kind:
                out.append(rec)
        return out

    def filter_flows(self, host):
        out = []
        for e in self.daemon.events():
            rec = e.get("record") if isinstance(e.get("record"), dict) else None
            if rec and rec.get("type") == "ne_filter_flow" and rec.get("remote_host") == host:
                out.append(rec)
        return out

    def heartbeats(self):
        return [e["record"] for e in self.daemon.events()
                if isinstance(e.get("record"), dict) and e["record"].get("type") == "ne_heartbeat"]

    def relays(self):
        return [e for e in self.daemon.events() if e.get("event") == "relay"]

    def assert_left_as_it_was(self, what):
        """The redirect table is gone within a second, and every host is reached directly."""
        self.assertTrue(poll_until(lambda: not table_present(), timeout=1.0), f"table left behind after {what}")
        relayed = len(self.relays())
        for host in HOSTS:
            self.assert_reached(host)
        self.assertEqual(len(self.relays()), relayed, f"nothing relayed after {what}")

    def test_flows_are_redirected_by_the_kernel_and_the_network_stays_whole_when_the_proxy_goes(self):
        # 1. The API host: relayed to the daemon with the handshake; TLS completes behind it.
        pid, page = self.assert_reached("api.anthropic.com")
        self.assertIn("s_server", page)
        relay = wait_until(lambda: self.relays(), "the relay connection")
        self.assertEqual(len(relay), 1)
        self.assertEqual(relay[0].get("keys"), ["host", "pid", "pid_version", "port", "type"])
        hs = relay[0]["handshake"]
        self.assertEqual((hs["host"], hs["port"], hs["type"], hs["pid"]), ("api.anthropic.com", 443, "relay", pid))
        self.assertEqual(relay[0]["declared_length"], len(relay[0]["raw"].encode()))
        api = wait_until(lambda: self.flow_records("api"), "the api flow record")
        self.assertEqual([(r["pid"], r["remote_host"], r["remote_port"], r["provider"]) for r in api],
                         [(pid, "api.anthropic.com", 443, "anthropic")])

        # 2. The browser-chat host: observed, and it reaches its own server through the proxy.
        cpid, _ = self.assert_reached("claude.ai")
        chat = wait_until(lambda: self.flow_records("browser_chat"), "the browser_chat flow record")
        self.assertEqual([(r["pid"], r["remote_host"], r["provider"]) for r in chat],
                         [(cpid, "claude.ai", "anthropic")])

        # 3. A host that is neither: never redirected, reached unchanged, no proxy record; the
        #    content filter reports it with its server name and curl's pid.
        npid, _ = self.assert_reached("neither.example")
        self.assertEqual(len(self.relays()), 1)
        seen = wait_until(lambda: self.filter_flows("neither.example"), "the filter's record of the other host")
        self.assertEqual([(r["source"], r["remote_ip"], r["remote_port"], r["pid"]) for r in seen],
                         [("sni", HOSTS["neither.example"], 443, npid)])
        self.assertEqual(len(self.flow_records("api")) + len(self.flow_records("browser_chat")), 2)
        #    The filter's records of the two flows the proxy took are curl's alone: the proxy's own
        #    connections (to the relay, and on to the chat host) are not reported again. (Records
        #    leave in the order their flows opened, so those would have come before this one.)
        self.assertEqual([r["pid"] for r in self.filter_flows("api.anthropic.com")], [pid])
        self.assertEqual([r["pid"] for r in self.filter_flows("claude.ai")], [cpid])

        # 4. The relay's daemon dies: the first flow may meet the reachability answer cached from
        #    before (its relay fails and the flow is closed), the next is left to its destination.
        self.daemon.proc.kill()
        self.daemon.proc.wait()
        self.curl("api.anthropic.com")
        self.assert_reached("api.anthropic.com")
        self.assertTrue(table_present())

        # 5. The proxy's configuration switched off: the proxy stops, its table goes with it.
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [dict(PROXY, enabled=False, status=1)]})
        self.assertTrue(self.ext_log.wait("transparent proxy stopped"))
        self.assert_left_as_it_was("the stop")

        # 6. Switched on again, then SIGKILL: the kernel removes the owned table with the process.
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [PROXY]})
        wait_until(lambda: claimed_addresses(), "the redirect table again")
        self.ext.kill()
        self.ext.wait()
        self.assert_left_as_it_was("SIGKILL")

    def shaped_hello(self, shape, host="api.anthropic.com"):
        """A real ClientHello (Python's ssl over memory) sent from a process in the watched cgroup
        to the API host's address, shaped: late by 1.5 s, its handshake split over two records, or
        as written. Returns the sender's pid and whether a server's handshake came back."""
        sender = r"""
import socket, ssl, sys, time
shape, host, address = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname=host)
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
if shape == "split":
    # The second record begins inside the server name.
    body = hello[5:]
    half = body.find(host.encode()) + 3
    hello = (bytes([22, 3, 1, half >> 8, half & 255]) + body[:half] +
             bytes([22, 3, 1, (len(body) - half) >> 8, (len(body) - half) & 255]) + body[half:])
s = socket.create_connection((address, 443), timeout=10)
if shape == "late":
    time.sleep(1.5)
s.sendall(hello)
got = s.recv(5)
print("answered" if got[:1] == bytes([22]) else "silent", flush=True)
"""
        p = subprocess.Popen([sys.executable, "-c", sender, shape, host, HOSTS["api.anthropic.com"]],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=in_cgroup(self.cgroup))
        out, err = p.communicate(timeout=30)
        return p.pid, out.decode().strip(), err.decode()

    def test_a_hello_shaped_to_escape_is_still_relayed_or_reported(self):
        # The plain hello first, as the baseline: relayed.
        cases = [("plain", "api.anthropic.com"), ("late", "api.anthropic.com"), ("split", "api.anthropic.com"),
                 ("plain", "api.anthropic.com."), ("plain", "API.Anthropic.COM")]
        for shape, host in cases:
            with self.subTest(shape=shape, host=host):
                before = len(self.relays())
                unnamed = len(self.flow_records("unnamed"))
                pid, answer, err = self.shaped_hello(shape, host)
                self.assertEqual(answer, "answered", err)
                relayed = poll_until(lambda: len(self.relays()) > before, timeout=5)
                reported = any(r["pid"] == pid for r in self.flow_records("unnamed")[unnamed:])
                self.assertTrue(relayed or reported, f"{shape} hello to {host} escaped the relay")
                if relayed:
                    hs = self.relays()[before]["handshake"]
                    self.assertEqual((hs["host"].lower().rstrip("."), hs["pid"]), ("api.anthropic.com", pid))
                    api = wait_until(lambda: [r for r in self.flow_records("api") if r["pid"] == pid],
                                     "the api flow record")
                    self.assertEqual(len(api), 1)

    def test_a_flow_outside_the_watched_cgroup_never_carries_another_process_pid(self):
        for host, kind in (("api.anthropic.com", "api"), ("claude.ai", "browser_chat")):
            with self.subTest(host=host):
                inside, _ = self.assert_reached(host)
                wait_until(lambda: [r for r in self.flow_records(kind) if r["pid"] == inside], f"the {kind} record")
                relays = len(self.relays())
                # Outside the watched cgroup, right after: it has no opener of its own.
                p = subprocess.Popen(["curl", "-sk", "--max-time", "10", f"https://{host}/", "-o", "/dev/null",
                                      "-w", "%{http_code}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=die_with_parent)
                out, err = p.communicate(timeout=30)
                self.assertEqual((p.returncode, out.decode()), (0, "200"), err.decode())
                poll_until(lambda: len(self.relays()) > relays, timeout=2)
                self.assertNotIn(inside, [r["handshake"]["pid"] for r in self.relays()[relays:]])
                self.assertEqual([r["pid"] for r in self.flow_records(kind) if r["pid"] == inside], [inside])
                self.assertNotIn(inside, [r["pid"] for r in self.flow_records("unnamed")])

    def hold_silent_connections(self, inside):
        """400 silent connections to a claimed address, held by `nobody` in the watched cgroup
        (`inside`) or outside it, until its stdin is closed."""
        def as_nobody():
            import resource
            if inside:
                in_cgroup(self.cgroup)()
            else:
                die_with_parent()
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
            os.setgid(65534)
            os.setuid(65534)

        flood = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_HOLDER, HOSTS["claude.ai"]], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=as_nobody)
        self.addCleanup(lambda: (flood.kill(), flood.wait(), flood.stdout.close(), flood.stderr.close()))
        self.assertEqual(flood.stdout.readline().strip(), b"400", flood.stderr.read() if flood.poll() else "")
        return flood

    def test_a_flood_of_silent_connections_under_a_low_descriptor_limit_stops_nobody_else(self):
        # The extension's descriptor limit lowered to 256 now that it runs (it raises its own at
        # start), then 400 silent connections to a claimed address held by `nobody` in the watched
        # cgroup.
        self.assertEqual(subprocess.run(["prlimit", f"--pid={self.ext.pid}", "--nofile=256:256"]).returncode, 0)
        self.assertTrue(self.ext_log.wait("redirected flows bounded at 32,"), "the proxy's bound under 256")
        flood = self.hold_silent_connections(inside=True)

        # The API host is still relayed, with curl's pid; another host is still reached.
        pid, _ = self.assert_reached("api.anthropic.com")
        relay = wait_until(lambda: [r for r in self.relays() if r["handshake"]["pid"] == pid], "curl's relay")
        self.assertEqual(relay[0]["handshake"]["host"], "api.anthropic.com")
        self.assert_reached("neither.example")
        # The configurations were never read as off, and the extension lives on.
        self.assertIsNone(self.ext.poll())
        self.assertNotIn("proxy off", self.ext_log.text())
        self.assertNotIn("transparent proxy stopped", self.ext_log.text())
        self.assertTrue(table_present())
        # What went past the proxy is said in its heartbeat.
        beat = wait_until(lambda: [h for h in self.heartbeats() if h.get("flows_sent_past_bound", 0) > 0],
                          "a heartbeat counting the connections sent past", timeout=25)
        self.assertEqual(beat[-1]["flows_bound"], 32)
        flood.stdin.close()

    def join_entries(self):
        """The values in the extension's opener join table (found through its own descriptors)."""
        ids = set()
        for fd in os.listdir(f"/proc/{self.ext.pid}/fdinfo"):
            try:
                with open(f"/proc/{self.ext.pid}/fdinfo/{fd}") as f:
                    ids.update(int(line.split()[1]) for line in f if line.startswith("map_id:"))
            except OSError:
                pass
        for i in ids:
            r = subprocess.run(["bpftool", "-j", "map", "show", "id", str(i)], capture_output=True, text=True)
            if r.returncode == 0 and json.loads(r.stdout).get("name") == "velko_joins":
                r = subprocess.run(["bpftool", "-j", "map", "dump", "id", str(i)], capture_output=True, text=True)
                return [e["formatted"]["value"] for e in json.loads(r.stdout)] if r.returncode == 0 else None
        return None

    def test_a_flood_of_connections_pushes_out_no_other_opener(self):
        # While the extension is stopped (its listener takes nothing), a connection of root's to
        # the API host waits in the queue; `nobody` then opens and closes 40,000 connections to a
        # claimed address, more than the opener join's table holds. Once the extension goes on,
        # the waiting connection is still joined to its opener and relayed with its pid.
        self.assert_reached("api.anthropic.com")
        subprocess.run(["ip", "addr", "add", FLOOD_SOURCE + "/24", "dev", "velko-local"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", FLOOD_SOURCE + "/24", "dev", "velko-local"],
                        capture_output=True)
        victim = r"""
import socket, ssl, sys
s = socket.create_connection((sys.argv[1], 443), timeout=20)
print("connected", flush=True)
sys.stdin.readline()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(s, server_hostname="api.anthropic.com")
t.sendall(b"GET / HTTP/1.0\r\nHost: api.anthropic.com\r\n\r\n")
print("answered" if t.recv(1) else "silent", flush=True)
"""
        flood = r"""
import socket, sys
for _ in range(40):
    held = []
    for _ in range(1000):
        s = socket.socket()
        s.bind((sys.argv[2], 0))
        s.setblocking(False)
        try:
            s.connect((sys.argv[1], 443))
        except BlockingIOError:
            pass
        held.append(s)
    for s in held:
        s.close()
print("done", flush=True)
"""

        # Both on one CPU: the kernel's tables keep what each CPU added last apart for a while.
        cpu = {sorted(os.sched_getaffinity(0))[0]}

        def as_nobody():
            import resource
            in_cgroup(self.cgroup)()
            os.sched_setaffinity(0, cpu)
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
            os.setgid(65534)
            os.setuid(65534)

        def pinned():
            in_cgroup(self.cgroup)()
            os.sched_setaffinity(0, cpu)

        os.kill(self.ext.pid, signal.SIGSTOP)

        def resume():
            if self.ext.poll() is None:
                os.kill(self.ext.pid, signal.SIGCONT)
        self.addCleanup(resume)
        waiting = subprocess.Popen([sys.executable, "-c", victim, HOSTS["api.anthropic.com"]], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=pinned)
        self.addCleanup(lambda: (waiting.kill(), waiting.wait(), waiting.stdout.close(), waiting.stderr.close()))
        self.assertEqual(waiting.stdout.readline().strip(), b"connected", waiting.stderr.read() if waiting.poll() else "")
        # Within the 3 s in which the kernel still redirects to the stopped proxy. From an address
        # of its own: the connection tracking entries the flood leaves behind (their ports come
        # round again) must meet no later connection.
        p = subprocess.run(["/usr/bin/python3", "-c", flood, HOSTS["claude.ai"], FLOOD_SOURCE], capture_output=True,
                           timeout=60, preexec_fn=as_nobody)
        self.assertEqual(p.stdout.strip(), b"done", p.stderr.decode())
        # The join keeps no entry of a connection that has closed: none of the flood's is left once
        # its connections are. A few of them may not be yet: a closed socket whose peer's ACK of its
        # FIN was taken in while close() still held the socket stays a full socket in FIN-WAIT-2,
        # on its keepalive timer, for tcp_fin_timeout (60 s). The flood's sockets are destroyed
        # here (sock_diag's destroy: for a full socket the kernel's abort, which passes the state
        # change to TCP_CLOSE as that timer would; time-wait ones, whose sockets closed before,
        # simply go), and the test waits until none but time-wait ones is left.
        if shutil.which("bpftool"):
            flood_sockets = ["ss", "-tanHo", "src", FLOOD_SOURCE]
            subprocess.run(flood_sockets[:2] + ["-K"] + flood_sockets[2:], capture_output=True)
            wait_until(lambda: not [s for s in subprocess.run(flood_sockets, capture_output=True, text=True)
                                     .stdout.splitlines() if "timer:(timewait," not in s],
                       "the flood's sockets closed")
            left = poll_until(lambda: (lambda e: e if e is not None and not [v for v in e if v["uid"] == 65534]
                                       else None)(self.join_entries()), timeout=5)
            self.assertIsNotNone(left, f"{len(self.join_entries() or [])} entries left in the opener join's table")
            self.assertEqual([v["pid"] for v in left], [waiting.pid])
        resume()
        waiting.stdin.write(b"go\n")
        waiting.stdin.flush()
        self.assertEqual(waiting.stdout.readline().strip(), b"answered", waiting.stderr.read() if waiting.poll() else "")
        relay = wait_until(lambda: [r for r in self.relays() if r["handshake"]["pid"] == waiting.pid],
                           "the waiting connection's relay, with its opener's pid")
        self.assertEqual(relay[0]["handshake"]["host"], "api.anthropic.com")
        beat = wait_until(lambda: [h for h in self.heartbeats() if "flows_sent_past_unjoined" in h],
                          "a heartbeat with the join's count of connections it could not record", timeout=25)
        self.assertEqual(beat[-1]["flows_sent_past_unjoined"], 0)

    def test_a_flood_from_outside_the_watched_cgroup_is_bounded_in_the_kernel_too(self):
        # The same 400 silent connections held by `nobody`, from outside the watched cgroup (where
        # no join sees them), under the descriptor limit of 256: beyond its share they go past the
        # redirect before they reach the extension, counted, and nobody else is stopped.
        self.assertEqual(subprocess.run(["prlimit", f"--pid={self.ext.pid}", "--nofile=256:256"]).returncode, 0)
        self.assertTrue(self.ext_log.wait("redirected flows bounded at 32,"), "the proxy's bound under 256")
        flood = self.hold_silent_connections(inside=False)
        pid, _ = self.assert_reached("api.anthropic.com")
        wait_until(lambda: [r for r in self.relays() if r["handshake"]["pid"] == pid], "curl's relay")
        self.assert_reached("neither.example")
        # Past the redirect beyond nobody's share of 16, none reset for want of a descriptor.
        beat = wait_until(lambda: [h for h in self.heartbeats() if h.get("flows_sent_past_bound", 0) >= 350],
                          "a heartbeat counting the connections sent past", timeout=25)
        self.assertEqual(beat[-1]["flows_reset_unserved"], 0, beat[-1])
        self.assertLess(self.threads_and_descriptors()[1], 200)
        flood.stdin.close()

    def threads_and_descriptors(self):
        with open(f"/proc/{self.ext.pid}/status") as f:
            threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        return threads, len(os.listdir(f"/proc/{self.ext.pid}/fd"))

    def test_silent_connections_once_closed_leave_no_threads_or_descriptors_behind(self):
        # 400 silent connections to a claimed address held by `nobody` in the watched cgroup, past
        # their ClientHello's deadline (each is then passed on to its server, which waits for the
        # hello), then closed: the extension's threads and descriptors come back to within twice
        # what they were before, with the extension's own descriptor limit and with it at 256 (where
        # descriptors run out: a flow whose socket could make no wake pipe must still end).
        time.sleep(1)  # the start's passing threads gone
        before = self.threads_and_descriptors()
        for limit in (None, 256):
            if limit:
                self.assertEqual(subprocess.run(["prlimit", f"--pid={self.ext.pid}",
                                                 f"--nofile={limit}:{limit}"]).returncode, 0)
            flood = self.hold_silent_connections(inside=True)
            wait_until(lambda: self.threads_and_descriptors()[1] >= before[1] + (200 if not limit else 20),
                       "the extension to carry flows")
            waiting = self.threads_and_descriptors()
            time.sleep(7)  # past the hello's deadline
            held = self.threads_and_descriptors()
            # Neither a hello waited for nor a flow passed on has a thread of its own.
            self.assertLessEqual(max(waiting[0], held[0]), before[0] + 3,
                                 f"threads {before[0]} before, {waiting[0]} while the 400 hellos were waited for, "
                                 f"{held[0]} once they were passed on")
            flood.stdin.close()
            flood.wait(timeout=10)
            back = poll_until(lambda: all(now <= 2 * was for now, was in zip(self.threads_and_descriptors(), before)),
                              timeout=30)
            self.assertTrue(back, f"descriptor limit {limit or 'its own'}: threads, descriptors {before} before, "
                                  f"{held} held, {self.threads_and_descriptors()} 30 s after the 400 closed")
            self.assertIsNone(self.ext.poll())

    def curl_rc(self, host, inside=True):
        p = subprocess.Popen(["curl", "-sk", "--max-time", "20", f"https://{host}/", "-o", "/dev/null", "-w",
                              "%{http_code}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=in_cgroup(self.cgroup) if inside else die_with_parent)
        out, _ = p.communicate(timeout=60)
        return p.pid, p.returncode, out.decode()

    def test_a_relay_that_accepts_and_never_reads_holds_no_flow(self):
        # The daemon's relay gives way to a listener of root's that accepts and never reads.
        self.daemon("relay_stop")
        stall = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
held = []
while True:
    held.append(s.accept()[0])
"""
        listener = subprocess.Popen([sys.executable, "-c", stall, str(RELAY_PORT)], stdout=subprocess.PIPE,
                                    preexec_fn=die_with_parent)
        self.addCleanup(lambda: (listener.kill(), listener.wait()))
        self.assertEqual(listener.stdout.readline().strip(), b"listening")
        # The first flow meets the stall and is closed (its request lost, reported); the next is
        # left to its destination. Neither runs into curl's own time-out (exit 28).
        first, rc1, _ = self.curl_rc("api.anthropic.com")
        self.assertNotEqual(rc1, 28, "the first curl waited on the stalled relay to its own time-out")
        wait_until(lambda: [r for r in self.flow_records("relay_timeout") if r["pid"] == first],
                   "the relay_timeout record")
        second, rc2, code = self.curl_rc("api.anthropic.com")
        self.assertEqual((rc2, code), (0, "200"))
        wait_until(lambda: [r for r in self.flow_records("daemon_down") if r["pid"] == second],
                   "the daemon_down record")

    def test_an_unreachable_destination_resets_the_client_before_its_own_time_out(self):
        # The browser-chat host's server stops answering SYNs: the proxy's own connection there,
        # for the flow it passes on, gives up after its bound and resets curl.
        rules = ("table inet blackhole {\n chain input {\n  type filter hook input priority 0;\n"
                 f"  ip daddr {HOSTS['claude.ai']} tcp dport 443 drop\n }}\n}}\n")
        subprocess.run(["nsenter", f"--net={self.internet.ns}", "nft", "-f", "-"], input=rules.encode(), check=True)
        pid, rc, _ = self.curl_rc("claude.ai")
        self.assertNotIn(rc, (0, 28), "curl was not reset before its own time-out")
        self.assertTrue([r for r in self.flow_records("browser_chat") if r["pid"] == pid])

    def test_a_stopped_extension_stops_no_new_flow(self):
        self.assert_reached("api.anthropic.com")
        relayed = len(self.relays())
        # The relayed flow's own end reaches the server first: a TLS server that serves one
        # connection at a time would otherwise wait on it behind the stopped extension.
        def carries_to_the_server():
            out = subprocess.run(["ss", "-Htnp", "state", "established", "dst", HOSTS["api.anthropic.com"]],
                                 capture_output=True, text=True).stdout
            return f"pid={self.ext.pid}," in out
        self.assertTrue(poll_until(lambda: not carries_to_the_server(), timeout=10))
        os.kill(self.ext.pid, signal.SIGSTOP)

        def resume():
            if self.ext.poll() is None:
                os.kill(self.ext.pid, signal.SIGCONT)
        self.addCleanup(resume)
        # The kernel sends new connections past the redirect once the proxy has not said it lives
        # for 3 s (the join, for the watched cgroup's processes; the redirect table, for every
        # process): the scenario waits that long on the real clock.
        time.sleep(3.5)
        for host in HOSTS:
            for inside in (True, False):
                with self.subTest(host=host, inside=inside):
                    p = subprocess.run(["curl", "-sk", "--max-time", "5", f"https://{host}/", "-o", "/dev/null",
                                        "-w", "%{http_code}"], capture_output=True, timeout=30,
                                       preexec_fn=in_cgroup(self.cgroup) if inside else die_with_parent)
                    self.assertEqual((p.returncode, p.stdout.decode()), (0, "200"), p.stderr.decode())
        self.assertTrue(table_present())  # still in place: the flows went past it
        resume()
        # Going again, it carries flows again, and says how many went past while it was stopped.
        wait_until(lambda: self.curl("api.anthropic.com")[1] == 0 and len(self.relays()) > relayed,
                   "a relayed flow after SIGCONT")
        wait_until(lambda: [h for h in self.heartbeats() if h.get("flows_sent_past_unheard", 0) >= 4],
                   "a heartbeat counting the connections sent past", timeout=25)

    def test_a_redirect_table_name_taken_at_start_is_claimed_once_it_is_free(self):
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [dict(PROXY, enabled=False, status=1)]})
        self.assertTrue(self.ext_log.wait("transparent proxy stopped"))
        self.assertTrue(poll_until(lambda: not table_present(), timeout=5))
        # Another process's table of the same name, made before the proxy starts again.
        subprocess.run(["nft", "add", "table", "inet", TABLE], check=True)
        self.addCleanup(lambda: subprocess.run(["nft", "delete", "table", "inet", TABLE], capture_output=True))
        mark = self.ext_log.mark()
        write_state(NE_STATE, {"filter": FILTER_ON, "proxies": [PROXY]})
        self.assertTrue(self.ext_log.wait("transparent proxy's kernel path failed", mark))
        wait_until(lambda: [h for h in self.heartbeats() if h.get("redirect_attached") == 0],
                   "a heartbeat saying the redirect is not attached", timeout=25)
        # Freed: the proxy's own table, with the claimed addresses, within 15 s.
        subprocess.run(["nft", "delete", "table", "inet", TABLE], check=True)
        wait_until(lambda: claimed_addresses() == set(HOSTS.values()) - {HOSTS["neither.example"]},
                   "the proxy's own table", timeout=15)
        self.assertIn("transparent proxy's kernel path attached", self.ext_log.since(mark))
        pid, _ = self.assert_reached("api.anthropic.com")
        wait_until(lambda: [r for r in self.relays() if r["handshake"]["pid"] == pid], "a relayed flow")

    def test_a_relay_port_held_by_another_user_is_said_in_the_heartbeat(self):
        self.daemon("relay_stop")
        squat = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
while True:
    s.accept()[0].close()
"""

        def as_nobody():
            die_with_parent()
            os.setgid(65534)
            os.setuid(65534)

        squatter = subprocess.Popen(["/usr/bin/python3", "-c", squat, str(RELAY_PORT)], stdout=subprocess.PIPE,
                                    preexec_fn=as_nobody)
        self.addCleanup(lambda: (squatter.kill(), squatter.wait()))
        self.assertEqual(squatter.stdout.readline().strip(), b"listening")
        beat = wait_until(lambda: [h for h in self.heartbeats() if h.get("relay_port_foreign_uid") == 65534],
                          "a heartbeat naming the relay port's other holder", timeout=25)
        self.assertEqual(beat[-1]["relay_reachable"], 0)
        # The API flow is left to its destination as with a daemon that is down, and said.
        pid, _ = self.assert_reached("api.anthropic.com")
        wait_until(lambda: [r for r in self.flow_records("daemon_down") if r["pid"] == pid], "the daemon_down record")


class StaleCgroupTest(unittest.TestCase):
    def test_cgroups_left_by_a_killed_run_are_swept_at_the_next_start(self):
        root = cgroup2_root()
        if root is None:
            self.skipTest("no cgroup2 hierarchy mounted")
        gone = subprocess.Popen(["true"])
        gone.wait()
        holder = subprocess.Popen(["sleep", "60"], preexec_fn=die_with_parent)
        self.addCleanup(end_process, holder)
        stale, busy, live, other = (os.path.join(root, n) for n in (
            f"velko-e2e-proxy-{gone.pid}-990001", f"velko-e2e-proxy-{gone.pid}-990002",
            f"velko-e2e-proxy-{os.getpid()}-990003", f"velko-e2e-other-{gone.pid}-990004"))
        for path in (stale, busy, live, other):
            os.mkdir(path)
            self.addCleanup(lambda p=path: os.path.isdir(p) and os.rmdir(p))
        with open(os.path.join(busy, "cgroup.procs"), "w") as f:
            f.write(str(holder.pid))
        # Its process leaves before the folder is removed (cleanups run last first).
        self.addCleanup(write_file, os.path.join(root, "cgroup.procs"), str(holder.pid))
        mine = make_cgroup(self, "velko-e2e-proxy")
        self.assertTrue(os.path.isdir(mine))
        # Only the empty one of a run that is gone, and only of this prefix.
        self.assertEqual([os.path.isdir(p) for p in (stale, busy, live, other)], [False, True, True, True])


# A server for passed-on flows, in the internet's namespace: after the ClientHello (one TLS record),
# a mode, a seed and a size, then per mode: "B" sends `size` random bytes while reading to the end,
# then the digest of what it read, then its end; "S" sends its bytes and its end first, then reads
# to the end; "R" reads to the end (the client resets); "r" resets once it has read 1,000 bytes;
# "I" reads to the end (held open). What each connection read goes to the results file, a JSON
# line each.
PASSED_SERVER = r"""
import hashlib, json, random, socket, struct, sys, threading
address, results = sys.argv[1], sys.argv[2]
lock = threading.Lock()
def record(**what):
    with lock, open(results, "a") as f:
        f.write(json.dumps(what) + "\n")
def exact(c, n):
    data = b""
    while len(data) < n:
        piece = c.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data
def to_end(c):
    h, n = hashlib.sha256(), 0
    try:
        while True:
            piece = c.recv(65536)
            if not piece:
                return h.hexdigest(), n, None
            h.update(piece)
            n += len(piece)
    except ConnectionResetError:
        return h.hexdigest(), n, "reset"
def handle(c):
    try:
        head = exact(c, 5)
        exact(c, struct.unpack("!H", head[3:5])[0])
        mode, seed, size = struct.unpack("!cIQ", exact(c, 13))
        mode = mode.decode()
        mine = random.Random(seed + 1).randbytes(size)
        if mode == "I":
            record(mode=mode, opened=True)
        if mode == "B":
            sender = threading.Thread(target=c.sendall, args=(mine,))
            sender.start()
            digest, n, err = to_end(c)
            sender.join()
            c.sendall(bytes.fromhex(digest))
            c.shutdown(socket.SHUT_WR)
        elif mode == "S":
            c.sendall(mine)
            c.shutdown(socket.SHUT_WR)
            digest, n, err = to_end(c)
        elif mode == "r":
            exact(c, 1000)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            digest, n, err = None, 1000, None
        else:
            digest, n, err = to_end(c)
        record(mode=mode, seed=seed, read=n, digest=digest, error=err)
    except Exception as e:
        record(error=repr(e))
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((address, 443))
s.listen(256)
print("listening", flush=True)
while True:
    threading.Thread(target=handle, args=(s.accept()[0],), daemon=True).start()
"""


def random_bytes(seed, n):
    return random.Random(seed).randbytes(n)


class PassedOnFlowTest(RealProxyTest):
    """The bytes of flows the proxy passes on, against a server of the test's own."""

    def setUp(self):
        super().setUp()
        address = HOSTS[PASSED]
        for p in self.internet.procs:  # the host's TLS server gives way to the test's
            if any(f"{address}:443" in str(a) for a in p.args):
                p.kill()
                p.wait()
        self.results = os.path.join(self.scratch, "passed-results")
        self.server = subprocess.Popen(["nsenter", f"--net={self.internet.ns}", sys.executable, "-c", PASSED_SERVER,
                                        address, self.results], stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        self.addCleanup(lambda: (self.server.kill(), self.server.wait(), self.server.stdout.close()))
        self.assertEqual(self.server.stdout.readline().strip(), b"listening")

    def client_hello(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname=PASSED)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()

    def passed_flow(self, mode, seed, size=0):
        s = socket.create_connection((HOSTS[PASSED], 443), timeout=30)
        s.sendall(self.client_hello() + struct.pack("!cIQ", mode.encode(), seed, size))
        return s

    def server_records(self):
        return read_json_lines(self.results)

    def record_of(self, mode, seed):
        return wait_until(lambda: [r for r in self.server_records() if r.get("mode") == mode
                                   and r.get("seed") == seed], f"the server's record of flow {mode}{seed}")[0]

    @staticmethod
    def to_end(s):
        data = bytearray()
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                return bytes(data)
            data += piece

    def test_bytes_intact_both_ways_at_once_next_to_a_relayed_flow_and_the_ends_passed_on(self):
        up, down = 24 << 20, 24 << 20
        s = self.passed_flow("B", 7, down)
        sent = random_bytes(7, up)

        def send():
            s.sendall(sent)
            s.shutdown(socket.SHUT_WR)  # the client's end: the server still sends after it
        sender = threading.Thread(target=send)
        sender.start()
        # Meanwhile a flow the proxy relays to the daemon.
        pid, _ = self.assert_reached("api.anthropic.com")
        wait_until(lambda: [r for r in self.relays() if r["handshake"]["pid"] == pid], "the relayed flow")
        got = self.to_end(s)
        sender.join(timeout=60)
        s.close()
        self.assertEqual(len(got), down + 32)
        self.assertTrue(got[:down] == random_bytes(8, down), "the server's bytes arrived changed")
        self.assertEqual(got[down:], hashlib.sha256(sent).digest(), "the client's bytes arrived changed")
        r = self.record_of("B", 7)
        self.assertEqual((r["read"], r["error"]), (up, None))

    def test_the_servers_end_first_then_the_clients_bytes(self):
        size = 4 << 20
        s = self.passed_flow("S", 9, size)
        self.assertTrue(self.to_end(s) == random_bytes(10, size), "the server's bytes arrived changed")
        sent = random_bytes(9, size)  # after the server's end, the client's bytes still go
        s.sendall(sent)
        s.shutdown(socket.SHUT_WR)
        r = self.record_of("S", 9)
        self.assertEqual((r["read"], r["digest"], r["error"]), (size, hashlib.sha256(sent).hexdigest(), None))
        s.close()

    def test_a_reset_either_side_resets_the_other(self):
        s = self.passed_flow("R", 11)
        s.sendall(random_bytes(11, 100000))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assertEqual(self.record_of("R", 11)["error"], "reset")

        s = self.passed_flow("r", 12)
        s.sendall(b"x" * 1000)
        with self.assertRaises(ConnectionResetError):
            while s.recv(65536):
                pass
        s.close()

    def test_held_flows_add_no_thread(self):
        time.sleep(1)  # the start's passing threads gone
        before, _ = self.threads_and_descriptors()
        held = [self.passed_flow("I", 100 + i) for i in range(40)]
        self.addCleanup(lambda: [h.close() for h in held])
        wait_until(lambda: len([r for r in self.server_records() if r.get("opened")]) == 40, "40 flows passed on")
        time.sleep(1)  # the threads that brought them in gone
        threads, _ = self.threads_and_descriptors()
        self.assertLessEqual(threads, before + 3, f"threads {before} before 40 held flows, {threads} with them")



# Only its own tests: those of the class it builds on run there.
for _name in [n for n in dir(RealProxyTest) if n.startswith("test") and n not in vars(PassedOnFlowTest)]:
    setattr(PassedOnFlowTest, _name, None)


if __name__ == "__main__":
    # Re-runs this script inside the private namespaces (exit 77, a skip, without root).
    private_ns.enter(SKIP, net=True)
    sys.exit(unittest_main())
