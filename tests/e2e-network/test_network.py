"""End to end: the real VelkoNetworkExtension against the stand-in daemon.

Runs (as root) in a private mount namespace with tmpfs over /etc/velko, /var/lib/velko and
/var/log/velko, so the executable keeps its fixed paths and the host's files stay untouched, and
in a private network namespace (loopback only), so the relay port 9091 is the test's own and
nothing left of a run can hold it on the host. Every child dies with the test.

The simulated system presents real loopback TCP connections (curl, openssl) as flows; the
stand-in daemon takes the event socket and the relay port 9091, behind which an `openssl s_server`
answers. Checks: a claimed API host is intercepted, attributed to curl's process, relayed with the
right handshake and completes TLS; a browser-chat host is observed; a relay that fails gives
"relay_timeout" and a closed relay port "daemon_down"; the filter reports flow/sni/ip_only
records, skips loopback and the daemon's own traffic, keeps to 2048 pending sends; both
heartbeats arrive with their keys on their (compressed) schedule.
"""
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (SKIP, StandinDaemon, die_with_parent, end_process, poll_until, temp_folder,  # noqa: E402
                       unittest_main, write_file)
from velko_standin import private_ns  # noqa: E402

EXTENSION = os.environ.get("VELKO_NETWORK_EXTENSION", "")
FIXTURES = os.environ.get("VELKO_NETWORK_FIXTURES", "")

TIME_SCALE = 0.05  # 2 s -> 0.1 s, 10 s -> 0.5 s
RELAY_PORT = 9091


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(host, port, path="/"):
    p = subprocess.Popen(["curl", "-sk", "--max-time", "20", "--resolve", f"{host}:{port}:127.0.0.1",
                          f"https://{host}:{port}{path}", "-o", "-", "-w", "\n%{http_code}"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    out, err = p.communicate(timeout=30)
    return p.pid, p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def sent_at(record):
    """Seconds since the epoch of a heartbeat's "timestamp" (ISO 8601 UTC with milliseconds)."""
    return datetime.datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Daemon(StandinDaemon):
    """The stand-in daemon on the extension's fixed socket, relaying port 9091 to `relay_target`."""

    def __init__(self, scratch, relay_target):
        super().__init__(scratch, "/etc/velko/es-auth-secret", socket_path="/var/lib/velko/es-events.sock",
                         extra=["--relay-port", str(RELAY_PORT), "--relay-target", relay_target],
                         ready=lambda d: any(e.get("event") == "relay_listening" for e in d.events()))


@unittest.skipUnless(shutil.which("curl") and shutil.which("openssl"), "needs curl and openssl")
class NetworkExtensionTest(unittest.TestCase):
    def setUp(self):
        self.scratch = temp_folder("velko-e2e-net-", self)
        private_ns.mount_private_dirs(self.scratch)
        write_file("/etc/velko/es-auth-secret", "e2e-secret\n")
        self.failed = []
        self.addCleanup(self.show_extension_log)

        key, cert = os.path.join(self.scratch, "k.pem"), os.path.join(self.scratch, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=api.anthropic.com"],
                       check=True, capture_output=True)
        self.tls_port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", str(self.tls_port), "-key", key, "-cert", cert,
                                   "-www", "-quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(end_process, server)
        self.wait(lambda: subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.tls_port}"],
                                         input=b"", capture_output=True).returncode == 0, "the TLS server")

        self.daemon = Daemon(self.scratch, f"127.0.0.1:{self.tls_port}")
        self.addCleanup(self.daemon.stop)
        write_file("/etc/velko/daemon.pid", f"{self.daemon.proc.pid}\n")
        self.ext = None
        self.ext_err = os.path.join(self.scratch, "extension.stderr")

    def check(self, cond, what):
        """A check that does not stop the run, so one run reports every failed guarantee."""
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failed.append(what)
            with self.subTest(what):
                self.fail(what)

    def wait(self, pred, what, timeout=60.0):
        """The condition's first true value; a failed check naming `what` at the deadline."""
        value = poll_until(pred, timeout)
        if not value:
            self.failed.append("timed out waiting for " + what)
            self.fail("timed out waiting for " + what)
        return value

    def extension_log(self):
        with open(self.ext_err, errors="replace") as f:
            return f.read()

    def show_extension_log(self):
        # What the extension logged tells why a check failed on a machine we cannot see.
        if not self.failed or not os.path.exists(self.ext_err):
            return
        print("extension log (last 60 lines):\n" + "".join(self.extension_log().splitlines(True)[-60:]), flush=True)

    def start_extension(self, sim):
        # The root file that chooses the simulated system (in this namespace's own /etc/velko).
        write_file("/etc/velko/ne-simulation", json.dumps(sim))
        os.chmod("/etc/velko/ne-simulation", 0o644)
        with open(self.ext_err, "w") as err:
            self.ext = subprocess.Popen([EXTENSION], stdout=err, stderr=err, preexec_fn=die_with_parent)
        self.addCleanup(end_process, self.ext, None, 5)

    PROXY_HEARTBEAT_KEYS = {"v", "type", "timestamp", "extension_pid", "flows_started", "flows_intercepted",
                            "flows_observed", "flows_completed", "active_flows", "uptime_seconds",
                            "flows_nil_token_recovered", "flows_nil_token_dropped"}
    FILTER_HEARTBEAT_KEYS = {"v", "type", "timestamp", "extension_pid", "uptime_seconds", "flows_seen",
                             "flows_emitted", "flows_ip_only", "flows_dropped", "emit_queue_depth",
                             "heartbeats_dropped", "give_ups", "declined"}

    def check_heartbeat_schedule(self, started):
        """Both heartbeats: their keys, the extension's pid, the first after 2 s (scaled), then every
        10 s (scaled)."""
        for type_, keys in (("ne_heartbeat", self.PROXY_HEARTBEAT_KEYS),
                            ("ne_filter_heartbeat", self.FILTER_HEARTBEAT_KEYS)):
            first_delay, interval = 2.0, 10.0
            hb = self.daemon.flow_records(type_)
            self.check(all(set(r.keys()) == keys for _, r in hb), f"{type_} carries exactly its keys")
            self.check(all(r["extension_pid"] == self.ext.pid for _, r in hb), f"{type_} names the extension's pid")
            # A timer never fires early: lower bounds only.
            stamps = [e["t"] for e, _ in hb if "t" in e]
            if stamps:
                # Both clocks are the system's monotonic clock; the extension started after `started`.
                self.check(stamps[0] - started >= first_delay * TIME_SCALE,
                           f"{type_} first {stamps[0] - started:.3f}s after the extension started")
            # Spacing from the times the extension stamped on them: when the daemon read each one
            # depends on how busy the machine was, and a late read shortens the next gap.
            sent = [sent_at(r) for _, r in hb]
            if len(sent) >= 2:
                gaps = [b - a for a, b in zip(sent, sent[1:])]
                self.check(min(gaps) >= interval * TIME_SCALE * 0.8, f"{type_} spacing {min(gaps):.3f}s")

    def test_heartbeats_with_no_flows(self):
        # The extension on its own: nothing but the system's providers keeps them alive, and both
        # heartbeats still come on their schedule.
        ready = os.path.join(self.scratch, "ready")
        started = time.monotonic()
        self.start_extension({"time_scale": TIME_SCALE, "ready_file": ready})
        self.wait(lambda: os.path.exists(ready), "the extension to start its providers")
        self.wait(lambda: len(self.daemon.flow_records("ne_heartbeat")) >= 3
                  and len(self.daemon.flow_records("ne_filter_heartbeat")) >= 3,
                  "three of each heartbeat with no flow at all", timeout=30)
        self.check_heartbeat_schedule(started)
        last = self.daemon.flow_records("ne_filter_heartbeat")[-1][1]
        self.check(last["flows_seen"] == 0 and last["uptime_seconds"] >= 0, f"no flow was seen: {last}")

    def test_flows_relays_heartbeats_and_the_emit_bound(self):
        try:
            self.run_scenario()
        except BaseException:
            self.failed.append("the run stopped early")
            raise

    def run_scenario(self):
        daemon = self.daemon
        tls_port = self.tls_port
        api_port, chat_port, anon_port = free_port(), free_port(), free_port()
        with open(os.path.join(FIXTURES, "openssl_tls13_nosni.bin"), "rb") as f:
            nosni_hex = f.read().hex()
        ready = os.path.join(self.scratch, "ready")
        batch_trigger = os.path.join(self.scratch, "batch")
        started = time.monotonic()
        self.start_extension({
            "time_scale": TIME_SCALE,
            "ready_file": ready,
            "listeners": [
                {"port": api_port, "remote_host": "api.anthropic.com", "remote_ip": "203.0.113.10",
                 "remote_port": 443, "name_known": True, "direct": f"127.0.0.1:{tls_port}"},
                {"port": chat_port, "remote_host": "claude.ai", "remote_ip": "203.0.113.11",
                 "remote_port": 443, "name_known": True, "direct": f"127.0.0.1:{tls_port}"},
                {"port": anon_port, "remote_host": "", "remote_ip": "198.51.100.20",
                 "remote_port": 443, "name_known": False, "direct": f"127.0.0.1:{tls_port}"},
            ],
            "flows": [
                {"remote_ip": "127.0.0.1", "remote_port": 443, "remote_hostname": "loop.example", "pid": 4001},
                {"remote_ip": "198.51.100.30", "remote_port": 443, "remote_hostname": "own.example",
                 "pid": daemon.proc.pid},
                {"remote_ip": "198.51.100.31", "remote_port": 53, "socket_type": "datagram", "pid": 4002},
                {"remote_ip": "198.51.100.32", "remote_port": 80, "pid": 4003},
                {"remote_ip": "198.51.100.33", "remote_port": 443, "pid": 4004, "outbound_hex": nosni_hex},
                {"remote_ip": "198.51.100.34", "remote_port": 443, "remote_hostname": "named.example", "pid": 4005},
            ],
            "batches": [
                {"trigger_file": batch_trigger, "flows": [
                    {"remote_ip": "198.51.100.40", "remote_port": 443, "remote_hostname": "burst.example",
                     "pid": 4006, "repeat": 6000}]},
            ],
        })
        ext = self.ext
        self.wait(lambda: os.path.exists(ready), "the extension to start its providers")

        # The extension connects at its first send and keeps no queue while it is not connected:
        # start the flows only once it is (its heartbeats retry the connection until then).
        self.wait(lambda: any(e.get("event") == "auth" and e.get("ok") for e in daemon.events()),
                  "the extension to authenticate on the event socket")

        # 1. A claimed API host: intercepted, attributed to curl, relayed, TLS completes behind it.
        pid, rc, out, err = curl("api.anthropic.com", api_port)
        self.check(rc == 0 and out.strip().endswith("200"),
                   f"curl through the proxy completed TLS (rc={rc} {err.strip()})")
        relays = poll_until(lambda: [e for e in daemon.events() if e.get("event") == "relay"])
        self.check(len(relays) == 1, "one relay connection reached the daemon")
        if relays:
            hs = relays[0].get("handshake", {})
            self.check(relays[0].get("keys") == ["host", "pid", "pid_version", "port", "type"],
                       f"handshake keys sorted: {relays[0].get('keys')}")
            self.check(hs.get("host") == "api.anthropic.com" and hs.get("port") == 443 and hs.get("type") == "relay",
                       f"handshake names the flow: {relays[0].get('raw')}")
            self.check(hs.get("pid") == pid, f"handshake pid {hs.get('pid')} is curl's pid {pid}")
            self.check(relays[0]["declared_length"] == len(relays[0]["raw"].encode()), "handshake length prefix")
        api = poll_until(lambda: [r for _, r in daemon.flow_records("ne_flow") if r.get("kind") == "api"])
        self.check(len(api) == 1 and api[0]["pid"] == pid and api[0]["provider"] == "anthropic"
                   and api[0]["remote_host"] == "api.anthropic.com", f"ne_flow api record: {api}")
        # The filter sends on a connection of its own: its record can come after the proxy's.
        flow_recs = poll_until(lambda: [r for _, r in daemon.flow_records("ne_filter_flow")
                                        if r.get("remote_host") == "api.anthropic.com"])
        self.check(len(flow_recs) == 1 and flow_recs[0]["source"] == "flow" and flow_recs[0]["pid"] == pid,
                   f"the filter reported the proxied flow with source flow: {flow_recs}")

        # 2. A browser-chat host: observed, left to the system (connects directly).
        cpid, rc, out, _ = curl("claude.ai", chat_port)
        self.check(rc == 0 and out.strip().endswith("200"), "browser-chat flow completed directly")
        chat = poll_until(lambda: [r for _, r in daemon.flow_records("ne_flow") if r.get("kind") == "browser_chat"])
        self.check(len(chat) == 1 and chat[0]["pid"] == cpid and chat[0]["provider"] == "anthropic",
                   f"ne_flow browser_chat record: {chat}")

        # 3. A flow without a host name to port 443: the filter peeks and finds the server name.
        spid, rc, out, _ = curl("peek.example", anon_port)
        self.check(rc == 0 and out.strip().endswith("200"), "peeked flow completed unchanged")
        sni = poll_until(lambda: [r for _, r in daemon.flow_records("ne_filter_flow") if r.get("source") == "sni"])
        self.check(len(sni) == 1 and sni[0]["remote_host"] == "peek.example"
                   and sni[0]["remote_ip"] == "198.51.100.20" and sni[0]["pid"] == spid, f"sni record: {sni}")

        # 4. Scripted filter flows: ip_only, flow; loopback and the daemon's own traffic skipped.
        recs = [r for _, r in daemon.flow_records("ne_filter_flow")]
        ip_only = [r for r in recs if r["source"] == "ip_only"]
        self.check(len(ip_only) == 1 and ip_only[0]["remote_host"] == ip_only[0]["remote_ip"] == "198.51.100.33",
                   f"ip_only record repeats the address: {ip_only}")
        self.check(any(r["remote_host"] == "named.example" and r["source"] == "flow" for r in recs),
                   "named flow reported")
        self.check(not any(r["remote_host"] in ("loop.example", "own.example") for r in recs),
                   "loopback and the daemon's own flows are not reported")

        # 5. The relay listener goes away: the next API flow is taken while the reachability answer
        #    is cached (at most 2 s old) and its relay fails (relay_timeout), or, once the cache has
        #    aged, left alone (daemon_down); the one after is left alone in either case, because a
        #    failed relay makes the cache stale. Which of the two the first one meets depends on
        #    how long the steps above took; the unit tests hold the clock for the exact sequence.
        def failed_kinds():
            return [r["kind"] for _, r in daemon.flow_records("ne_flow") if r["kind"] in ("relay_timeout", "daemon_down")]
        daemon("relay_stop")
        curl("api.anthropic.com", api_port)
        curl("api.anthropic.com", api_port)
        kinds = poll_until(lambda: (lambda k: k if len(k) >= 2 else None)(failed_kinds())) or failed_kinds()
        self.check(kinds in (["relay_timeout", "daemon_down"], ["daemon_down", "daemon_down"]),
                   f"relay_timeout or daemon_down, then daemon_down: {kinds}")
        daemon("relay_start")
        after_relays = time.monotonic()

        # 6. Heartbeats: first after 2 s (scaled), then every 10 s (scaled), with their keys.
        def beats_since(type_):
            return [r for e, r in daemon.flow_records(type_) if e.get("t", 0) > after_relays]
        self.wait(lambda: len(beats_since("ne_heartbeat")) >= 2 and len(beats_since("ne_filter_heartbeat")) >= 2,
                  "both heartbeats to arrive repeatedly")
        self.check_heartbeat_schedule(started)
        last_filter = beats_since("ne_filter_heartbeat")[-1]
        declined = last_filter["declined"]
        self.check(declined.get("loopback", 0) >= 1 and declined.get("self_traffic", 0) >= 1
                   and declined.get("not_stream", 0) >= 1 and declined.get("not_tls_port", 0) >= 1,
                   f"filter heartbeat counts its declines: {declined}")
        self.check(last_filter["give_ups"].get("sni_undetermined", 0) == 1, f"give_ups: {last_filter['give_ups']}")
        last_proxy = beats_since("ne_heartbeat")[-1]
        self.check(last_proxy["flows_intercepted"] >= 1 + kinds.count("relay_timeout")
                   and last_proxy["flows_observed"] == 1 and last_proxy["active_flows"] == 0,
                   f"proxy heartbeat counters: {last_proxy}")

        # 7. A stalled daemon and a burst of flows: at most 2048 sends wait, the rest are counted.
        #    (How many reach the bound depends on the machine's speed; the exact bound at 2048 is
        #    shown by the filter's unit test, which holds the emit queue.)
        daemon("pause_reading")
        open(batch_trigger, "w").close()
        poll_until(lambda: "batch ran" in self.extension_log() or
                   "Emit queue full (2048 pending)" in self.extension_log())
        daemon("resume_reading")
        self.wait(lambda: any(r["flows_seen"] >= 6000 + 9 and r["emit_queue_depth"] == 0
                              for _, r in daemon.flow_records("ne_filter_heartbeat")),
                  "a filter heartbeat after the burst with an empty emit queue")
        hbs = [r for _, r in daemon.flow_records("ne_filter_heartbeat")]
        self.check(max(r["emit_queue_depth"] for r in hbs) <= 2048, "emit queue depth never above 2048")
        last = hbs[-1]
        self.check(last["flows_dropped"] >= 1, f"dropped sends counted: {last['flows_dropped']}")
        burst = [r for _, r in daemon.flow_records("ne_filter_flow") if r["remote_host"] == "burst.example"]
        self.check(len(burst) + last["flows_dropped"] == 6000,
                   f"every burst record was either delivered ({len(burst)}) or counted as dropped "
                   f"({last['flows_dropped']})")
        full = "Emit queue full (2048 pending)" in self.extension_log()
        print(f"note: the emit queue {'reached' if full else 'did not reach'} its 2048 bound in this run")

        with open("/var/log/velko/ne-diag.log") as f:
            diag = f.read()
        self.check(" [NE] startProxy called\n" in diag and " [NE] tunnel settings applied, NE ready\n" in diag
                   and " [NE] ContentFilterProvider.startFilter called\n" in diag, "diagnostic log milestones")


if __name__ == "__main__":
    # Re-runs this script inside the private namespaces (exit 77, a skip, without root).
    private_ns.enter(SKIP, net=True)
    sys.exit(unittest_main())
