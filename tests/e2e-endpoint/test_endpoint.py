"""End-to-end tests of the endpoint extension.

The real VelkoEndpointExtension runs with its own fixed paths (/etc/velko, /var/lib/velko) on
private overlays inside a mount namespace, with a temporary HOME. The stand-in daemon (written
independently of the C++ code) receives its records and sends signed control frames;
velko-sim-kernel plays the kernel over the external kernel channel, which is bound at
/run/velko-sim inside the namespace. Every wait is on a condition with a generous deadline.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (DEADLINE, StandinDaemon, SimKernel, temp_folder, unittest_main, wait_until,  # noqa: E402
                       write_file)

EXTENSION = os.environ.get("VELKO_ENDPOINT_EXTENSION", "")
SIM_KERNEL = os.environ.get("VELKO_SIM_KERNEL", "")
CHECKER = os.environ.get("HEARTBEAT_CHECKER", "")

SECRET = "e2e-endpoint-secret"

NAMESPACE_SCRIPT = """
set -e
mount -t tmpfs tmpfs "$OV"
mkdir -p "$OV/etc/u" "$OV/etc/w" "$OV/lib/u" "$OV/lib/w" "$OV/home"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$OV/etc/u",workdir="$OV/etc/w" /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$OV/lib/u",workdir="$OV/lib/w" /var/lib
mount -t tmpfs tmpfs /run
mkdir -p /run/velko-sim
mount --bind "$SIM" /run/velko-sim
mkdir -p /etc/velko /var/lib/velko
# The test's own folder is the namespace's /etc/velko, so it can place the kill-switch file.
mount --bind "$ETC_VIEW" /etc/velko
printf '%s\\n' "$SOCK" > /etc/velko/es-socket-path
cp "$SECRET_FILE" /etc/velko/es-auth-secret
# The simulated kernel plays the kernel: the root-owned choice file names its channel.
printf '%s\\n' /run/velko-sim/es.sock > /etc/velko/es-simulated-kernel
export HOME="$OV/home"
# A test's own preparation of the namespace's files, if it has one.
if [ -n "$PREPARE" ]; then sh -c "$PREPARE"; fi
exec "$EXT"
"""


class Daemon(StandinDaemon):
    def records(self):
        return [e["record"] for e in super().records() if "record" in e]


class Kernel(SimKernel):
    def __init__(self, socket_path, refuse=None):
        super().__init__(SIM_KERNEL, socket_path, refuse)


def heartbeat_lines(records):
    # The daemon parsed each record with json.loads, which keeps the members' order as sent.
    return [json.dumps(r, ensure_ascii=False, separators=(",", ":")) for r in records if r.get("type") == "heartbeat"]


def check_heartbeats(raw_texts):
    """The independent checker over the records as the daemon received them."""
    proc = subprocess.run([sys.executable, CHECKER], input="\n".join(raw_texts) + "\n", text=True,
                          capture_output=True)
    if proc.returncode != 0:
        raise AssertionError("heartbeat check: " + proc.stdout + proc.stderr)
    return proc.stdout.splitlines()


@unittest.skipUnless(os.geteuid() == 0, "needs root for a private mount namespace (unshare --mount)")
class EndpointTest(unittest.TestCase):
    def setUp(self):
        self.tmp = temp_folder("vlk-e2e-", self)
        self.secret_file = write_file(os.path.join(self.tmp, "secret"), SECRET + "\n")
        self.sim_dir = os.path.join(self.tmp, "sim")
        self.etc_view = os.path.join(self.tmp, "etc-view")
        self.overlay = os.path.join(self.tmp, "overlay")
        for d in (self.sim_dir, self.etc_view, self.overlay):
            os.mkdir(d)
        self.daemon = Daemon(self.tmp, self.secret_file)
        self.kernel = None
        self.ext = None
        self.agent = None
        self.err_path = os.path.join(self.tmp, "ext.err")

    def tearDown(self):
        if self.ext is not None and self.ext.poll() is None:
            self.ext.kill()
            self.ext.wait()
        if self.agent is not None:
            self.agent.kill()
            self.agent.wait()
        if self.kernel is not None:
            self.kernel.stop()
        self.daemon.stop()

    def start_extension(self, prepare=""):
        env = dict(os.environ, OV=self.overlay, SOCK=self.daemon.socket, SECRET_FILE=self.secret_file,
                   EXT=EXTENSION, SIM=self.sim_dir, ETC_VIEW=self.etc_view, PREPARE=prepare)
        with open(self.err_path, "w") as err:
            self.ext = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         NAMESPACE_SCRIPT], env=env, stdout=subprocess.DEVNULL, stderr=err)

    def log_lines(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return [line.split(": ", 1)[1].rstrip("\n") for line in f if ": " in line]

    def wait_log(self, text):
        return wait_until(lambda: text in self.log_lines(), "log line %r" % text)

    def wait_record(self, what, predicate):
        return wait_until(lambda: next((r for r in self.daemon.records() if predicate(r)), None), what)

    def next_heartbeat(self, after, showing=None, what="a heartbeat"):
        """The first heartbeat the daemon receives after `after` records, and for which `showing`
        holds when it is given. The extension takes a heartbeat's figures on its own queue and
        sends it on the next socket cycle, so one that arrives just after a step can still carry
        the figures from before it: a test that needs the step's figures names one of them."""
        def find():
            recs = self.daemon.records()[after:]
            return next((r for r in recs if r.get("type") == "heartbeat" and (showing is None or showing(r))), None)
        return wait_until(find, what, timeout=40)

    def process(self, pid, path, **extra):
        p = {"pid": pid, "pid_version": 1, "ppid": 1, "original_ppid": 1, "euid": 0, "egid": 0,
             "executable": path, "start": [1700000000, 0]}
        p.update(extra)
        return p

    # One of the product's helpers as the package installs it, in the extension's namespace.
    INSTALL_HELPER = ("mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin && cp /bin/true /usr/local/bin/velko-helper && "
                      "chmod 0755 /usr/local/bin/velko-helper")

    def own_helper(self, nlink, installed=True):
        """The executable of one of the product's helpers, as the kernel reports its file: the
        installed file itself (its device and inode in the extension's namespace), or another
        file with the same path, owner and mode (one of another mount namespace)."""
        done = subprocess.run(["nsenter", "--mount", "--target", str(self.ext.pid), "--", "stat", "-L", "-c", "%d %i",
                               "/usr/local/bin/velko-helper"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        dev, ino = (int(x) for x in done.stdout.split())
        return {"path": "/usr/local/bin/velko-helper", "uid": 0, "mode": 0o100755, "nlink": nlink, "dev": dev,
                "ino": ino if installed else ino + 1}

    def test_agent_session_records_heartbeat_and_control_frames(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.start_extension(prepare=self.INSTALL_HELPER)
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"], "Recorder and Scout clients")
        self.daemon.wait("auths", 1)
        self.wait_log("ES extension running \u2014 Scout + Recorder active, Warden idle (no policy)")

        # An agent executes: a live process (so the heartbeat's sweep keeps it) that the kernel
        # reports as the claude CLI.
        self.agent = subprocess.Popen(["sleep", "600"])
        pid = self.agent.pid
        agent = self.process(pid, "/usr/local/bin/claude")
        step = self.kernel.step(op="message", message={"type": "NOTIFY_EXEC", "process": agent,
                                                        "subject": agent, "args": ["claude", "--print"]})
        self.assertTrue(step["clients"], step)
        exec_rec = self.wait_record("the agent's exec record",
                                    lambda r: r.get("type") == "exec" and r.get("pid") == pid)
        self.assertEqual(exec_rec["agent_match"]["platform"], "claude-code")
        self.assertTrue(exec_rec.get("agent_match"), exec_rec)

        # Its tree's file records.
        home = os.path.join(self.overlay, "home")
        self.kernel.step(op="message", message={"type": "NOTIFY_UNLINK", "process": agent,
                                                "file_a": home + "/project/old.txt"})
        unlink = self.wait_record("the agent's unlink record",
                                  lambda r: r.get("type") == "unlink" and r.get("pid") == pid)
        self.assertIn("old.txt", json.dumps(unlink))
        events = self.daemon.events()
        kinds = [e["event"] for e in events if e["event"] in ("auth", "record")]
        self.assertEqual(kinds[0], "auth", "the auth frame comes first")

        # A heartbeat, checked by the independent parser.
        hb = self.next_heartbeat(0)
        out = check_heartbeats(heartbeat_lines([hb]))
        # The agent, and whatever agent processes of the host the start-up scans found (other
        # tests run agent look-alikes in parallel), less those this heartbeat swept as dead.
        found = {line.split()[2] for line in self.log_lines() if line.startswith("cold-start register pid=")}
        self.assertIn("watched_processes=%d" % (1 + len(found) - hb["swept_dead"]), out[0])
        self.assertGreaterEqual(hb["event_counts"].get("unlink", 0), 1, hb["event_counts"])

        # A signed policy arms the file guard; an open by the tracked agent is denied in enforce mode.
        secret_dir = home + "/secret/"
        self.daemon.send_control({"type": "kernel_policy", "v": 1, "generation": 1, "serial": 1,
                                  "mode": "enforce", "ttl_sec": 600,
                                  "selectors": [{"t": "target_prefix", "p": secret_dir}],
                                  "rules": [{"id": "secret", "act": "deny", "ev": ["open"],
                                             "prefixes": [secret_dir]}]})
        self.assertTrue(self.kernel.step(op="wait_subscribed", event="AUTH_OPEN")["ok"], "file guard armed")
        denied = self.kernel.step(op="message", message={"type": "AUTH_OPEN", "process": agent,
                                                         "file_a": secret_dir + "key", "flags": 1,
                                                         "deadline_ms": 10000})
        self.assertFalse(denied["allowed"], denied)
        allowed = self.kernel.step(op="message", message={"type": "AUTH_OPEN", "process": agent,
                                                          "file_a": home + "/project/a.txt", "flags": 1,
                                                          "deadline_ms": 10000})
        self.assertTrue(allowed["allowed"], allowed)
        # One of our own helpers inside the agent's tree is exempt only while its executable is
        # the installed file, root-owned, writable by nobody else and singly linked; a hard link
        # the agent made is not, and neither is another file at the same path.
        for nlink, installed, exempt in ((1, True, True), (2, True, False), (1, False, False)):
            helper = self.process(4000001, self.own_helper(nlink, installed), ppid=pid, original_ppid=pid)
            answer = self.kernel.step(op="message", message={"type": "AUTH_OPEN", "process": helper,
                                                             "file_a": secret_dir + "key", "flags": 1,
                                                             "deadline_ms": 10000})
            self.assertEqual(answer["allowed"], exempt, (nlink, installed, answer))

        # A grant_set is counted; a bad MAC is a rejected policy and disarms the read filter.
        self.daemon.send_control({"type": "grant_set", "v": 1, "grants": []})
        self.wait_log("control frame grant_set not armed in this build (count 1)")
        self.daemon.send_control({"type": "v1_read_filter", "v": 1, "rule_version": 1, "armed": True})
        self.wait_log("v1_read_filter: armed (armed=true rule_version=1, compiled 1)")
        self.daemon.send_control({"type": "noise_mutes", "v": 1}, mac="00" * 32)
        self.wait_log("kernel policy frame rejected: badMAC")

        seen = len(self.daemon.records())
        # The read filter is disarmed last, after the rejection is counted.
        hb2 = self.next_heartbeat(
            seen, lambda r: r["event_counts"].get("v1_read_filter_disarmed_unauthenticated", 0) >= 1,
            "a heartbeat taken after the frame with the bad MAC")
        check_heartbeats(heartbeat_lines([hb2]))
        self.assertEqual(hb2["auth"].get("policy_frames_rejected"), 1, hb2["auth"])
        self.assertTrue(hb2["auth"].get("armed"), hb2["auth"])
        self.assertFalse(hb2["v1_read_filter"]["armed"])
        self.assertEqual(hb2["event_counts"]["v1_read_filter_armed"], 1, hb2["event_counts"])
        self.assertEqual(hb2["event_counts"]["v1_read_filter_disarmed_unauthenticated"], 1, hb2["event_counts"])
        self.assertEqual(hb2["boot_id"], hb["boot_id"])

        # The kill-switch file disarms the guards.
        open(os.path.join(self.etc_view, "es-auth-kill"), "w").close()
        wait_until(lambda: self.kernel.step(op="message", message={
            "type": "AUTH_OPEN", "process": agent, "file_a": secret_dir + "key", "flags": 1,
            "deadline_ms": 10000})["allowed"], "the kill switch to allow the open")
        self.assertIsNone(self.ext.poll(), "the extension keeps running")
        self.assertFalse(os.path.exists("/etc/velko"), "the host's /etc is untouched")

    def test_exec_policy_tracking_frames_and_reconnection(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.start_extension(prepare=self.INSTALL_HELPER)
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"])
        self.daemon.wait("auths", 1)
        self.agent = subprocess.Popen(["sleep", "600"])
        pid = self.agent.pid
        agent = self.process(pid, "/usr/local/bin/claude")
        self.kernel.step(op="message", message={"type": "NOTIFY_EXEC", "process": agent, "subject": agent,
                                                "args": ["claude"]})
        self.wait_record("the agent's exec record", lambda r: r.get("type") == "exec" and r.get("pid") == pid)

        # A policy with exec rules arms the exec guard; a matching exec by the agent is denied.
        self.daemon.send_control({"type": "kernel_policy", "v": 1, "generation": 1, "serial": 1,
                                  "mode": "enforce", "ttl_sec": 600, "exec_auth": True, "exec_mode": "enforce",
                                  "selectors": [{"t": "target_prefix", "p": "/nonexistent-velko-e2e/"}],
                                  "rules": [{"id": "nocurl", "act": "deny", "ev": ["exec"], "bins": ["curl"]}]})
        self.assertTrue(self.kernel.step(op="wait_subscribed", event="AUTH_EXEC")["ok"], "exec guard armed")
        curl = self.process(pid, "/usr/bin/curl")
        denied = self.kernel.step(op="message", message={"type": "AUTH_EXEC", "process": agent, "subject": curl,
                                                         "args": ["curl", "https://example.invalid"],
                                                         "deadline_ms": 10000})
        self.assertFalse(denied["allowed"], denied)
        ls = self.process(pid, "/bin/ls")
        allowed = self.kernel.step(op="message", message={"type": "AUTH_EXEC", "process": agent, "subject": ls,
                                                          "args": ["ls"], "deadline_ms": 10000})
        self.assertTrue(allowed["allowed"], allowed)
        for nlink, installed, exempt in ((1, True, True), (2, True, False), (1, False, False)):
            helper = self.process(pid, self.own_helper(nlink, installed))
            answer = self.kernel.step(op="message", message={"type": "AUTH_EXEC", "process": helper, "subject": curl,
                                                             "args": ["curl", "https://example.invalid"],
                                                             "deadline_ms": 10000})
            self.assertEqual(answer["allowed"], exempt, (nlink, installed, answer))

        # Tracking frames declare and release a tree.
        self.daemon.send_control({"type": "track_root", "v": 1, "seq": 1, "pid": pid, "tier": "hooked"})
        wait_until(lambda: any(l.startswith("track control: applied(trackRoot(") for l in self.log_lines()),
                   "the track_root frame applied")
        self.daemon.send_control({"type": "untrack_root", "v": 1, "seq": 2, "pid": pid})
        self.wait_log("track control: applied(untrackRoot(seq=2, pid=%d))" % pid)

        # The daemon drops the connection: the extension reconnects and scans again.
        scans = sum(1 for l in self.log_lines() if l.startswith("cold-start enumeration complete"))
        self.assertTrue(self.daemon("close")["ok"])
        self.daemon.wait("auths", 2)
        wait_until(lambda: sum(1 for l in self.log_lines() if l.startswith("cold-start enumeration complete")) > scans,
                   "the start-up scan after reconnection")
        seen = len(self.daemon.records())
        hb = self.next_heartbeat(
            seen, lambda r: r["event_counts"].get("v1_read_filter_disarmed_on_disconnect", 0) >= 1,
            "a heartbeat taken after the reconnection")
        check_heartbeats(heartbeat_lines([hb]))
        self.assertEqual(hb["event_counts"]["v1_read_filter_disarmed_on_disconnect"], 1, hb["event_counts"])
        self.assertEqual((hb["auth"]["exec_warden"], hb["auth"]["exec_decisions"], hb["auth"]["exec_denies"],
                          hb["auth"]["deny_ring_written"]), ("enforce", 5, 3, 3), hb["auth"])
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_records_made_while_the_daemon_is_away_arrive_when_it_returns(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.start_extension()
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"])
        self.daemon.wait("auths", 1)
        self.agent = subprocess.Popen(["sleep", "600"])
        pid = self.agent.pid
        agent = self.process(pid, "/usr/local/bin/claude")
        self.kernel.step(op="message", message={"type": "NOTIFY_EXEC", "process": agent, "subject": agent,
                                                "args": ["claude"]})
        self.wait_record("the agent's exec record", lambda r: r.get("type") == "exec" and r.get("pid") == pid)

        self.daemon("stop_listening")
        self.assertTrue(self.daemon("close")["ok"])
        home = os.path.join(self.overlay, "home")
        names = ["away-%d.txt" % i for i in range(5)]
        for name in names:
            self.kernel.step(op="message", message={"type": "NOTIFY_UNLINK", "process": agent,
                                                    "file_a": home + "/project/" + name})
        self.daemon("start_listening")
        self.daemon.wait("auths", 2)
        got = wait_until(lambda: (lambda r: r if len(r) == len(names) else None)(
            [n for rec in self.daemon.records() if rec.get("type") == "unlink" for n in names
             if n in json.dumps(rec)]), "the records made while the daemon was away")
        self.assertEqual(got, names, "nothing lost, in order")
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_kill_switch_present_at_start_keeps_the_guards_down(self):
        open(os.path.join(self.etc_view, "es-auth-kill"), "w").close()
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.start_extension()
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"])
        self.daemon.wait("auths", 1)
        self.wait_log("kernel AUTH kill switch: SET")
        self.agent = subprocess.Popen(["sleep", "600"])
        agent = self.process(self.agent.pid, "/usr/local/bin/claude")
        self.kernel.step(op="message", message={"type": "NOTIFY_EXEC", "process": agent, "subject": agent,
                                                "args": ["claude"]})
        self.wait_record("the agent's exec record", lambda r: r.get("type") == "exec" and r.get("pid") == agent["pid"])
        secret_dir = os.path.join(self.overlay, "home") + "/secret/"
        self.daemon.send_control({"type": "kernel_policy", "v": 1, "generation": 1, "serial": 1,
                                  "mode": "enforce", "ttl_sec": 600,
                                  "selectors": [{"t": "target_prefix", "p": secret_dir}],
                                  "rules": [{"id": "secret", "act": "deny", "ev": ["open"],
                                             "prefixes": [secret_dir]}]})
        # The policy is taken (its serial is reported) but arms nothing while the switch is set.
        hb = wait_until(lambda: next((r for r in self.daemon.records() if r.get("type") == "heartbeat"
                                      and r["auth"].get("serial") == 1), None), "a heartbeat after the policy")
        self.assertEqual((hb["auth"]["armed"], hb["auth"]["reason"]), (False, "kill_switch"), hb["auth"])
        clients = self.kernel.step(op="state")["clients"]
        self.assertFalse(any("AUTH_OPEN" in c.get("subscriptions", []) for c in clients), clients)

    def test_spool_that_cannot_be_opened_leaves_the_extension_running_without_one(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        # A folder where the spool file belongs: not a regular file, so the spool is refused.
        self.start_extension(prepare="mkdir /var/lib/velko/es-overflow.jsonl")
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"])
        self.daemon.wait("auths", 1)
        self.wait_log("ES extension running \u2014 Scout + Recorder active, Warden idle (no policy)")
        self.assertTrue(any(l.startswith("OverflowSpool unavailable at /var/lib/velko/es-overflow.jsonl: ")
                            for l in self.log_lines()), self.log_lines())
        hb = self.next_heartbeat(0)
        self.assertEqual(hb["spool_depth"], 0)
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_scout_refused_after_the_recorder_exits_with_status_one(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.kernel.step(op="refuse", result=6, count=1, after=1)
        self.start_extension()
        self.assertEqual(self.ext.wait(timeout=DEADLINE), 1)
        lines = self.log_lines()
        self.assertIn("Failed to create Scout ES client", lines)
        self.assertNotIn("Failed to create Recorder ES client", lines)
        self.assertNotIn("ES extension running \u2014 Scout + Recorder active, Warden idle (no policy)", lines)

    def test_first_scan_finishes_before_the_socket_thread_starts(self):
        # An agent already running when the extension starts: found by the first scan, which runs
        # before the socket thread connects (and scans again after the connection).
        os.mkdir(os.path.join(self.tmp, "bin"))
        claude = os.path.join(self.tmp, "bin", "claude")
        shutil.copy("/bin/sleep", claude)
        self.agent = subprocess.Popen([claude, "600"])
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"))
        self.start_extension()
        self.assertTrue(self.kernel.step(op="wait_clients", count=2)["ok"])
        self.daemon.wait("auths", 1)
        self.wait_log("Connected and authenticated to Go daemon")
        wait_until(lambda: sum(1 for l in self.log_lines() if l.startswith("cold-start enumeration complete")) >= 2,
                   "the scan after the connection")
        lines = self.log_lines()
        registered = "cold-start register pid=%d platform=claude-code path=%s" % (self.agent.pid, claude)
        connected = lines.index("Connected and authenticated to Go daemon")
        scans = [i for i, l in enumerate(lines) if l.startswith("cold-start enumeration complete")]
        self.assertIn(registered, lines[:scans[0]], "the first scan found the agent")
        self.assertLess(scans[0], connected, "the first scan finished before the socket thread connected")
        self.assertGreater(scans[1], connected, "and the connection scanned again")

    def test_refused_kernel_channel_exits_with_status_one(self):
        self.kernel = Kernel(os.path.join(self.sim_dir, "es.sock"), refuse=1)
        self.start_extension()
        self.assertEqual(self.ext.wait(timeout=DEADLINE), 1)
        lines = self.log_lines()
        self.assertIn("Failed to create Recorder ES client", lines)
        self.assertNotIn("Failed to create Scout ES client", lines)
        self.assertNotIn("ES extension running \u2014 Scout + Recorder active, Warden idle (no policy)", lines)


if __name__ == "__main__":
    sys.exit(unittest_main())
