"""End-to-end tests of the file and exec guards on the real kernel.

The real VelkoEndpointExtension runs as root in a mount namespace of its own (its fixed paths on
private overlays, as in test_endpoint.py) with no simulated kernel: its guards answer the
kernel's own open and exec permission events. The only filesystem it holds is a tmpfs mounted in
that namespace and named in its root-owned /etc/velko/es-watched-filesystems, so nothing else on
the machine ever waits on it. An agent look-alike (a shell that runs the commands it is given,
each in a child of its own) is declared by the stand-in daemon with a track_root frame; commands
outside its tree run in the same namespace through nsenter. Every wait has a deadline.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (StandinDaemon, hold_real_extension_lock, temp_folder, unittest_main, wait_until,  # noqa: E402
                       write_file)

EXTENSION = os.environ.get("VELKO_ENDPOINT_EXTENSION", "")
SECRET = "e2e-real-guards-secret"
WORK = "/run/velko-e2e-work"

NAMESPACE_SCRIPT = """
set -e
mount -t tmpfs tmpfs "$OV"
mkdir -p "$OV/etc/u" "$OV/etc/w" "$OV/lib/u" "$OV/lib/w" "$OV/home"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$OV/etc/u",workdir="$OV/etc/w" /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$OV/lib/u",workdir="$OV/lib/w" /var/lib
mount -t tmpfs tmpfs /run
mkdir -p /etc/velko /var/lib/velko "$WORK"
mount --bind "$ETC_VIEW" /etc/velko
printf '%s\\n' "$SOCK" > /etc/velko/es-socket-path
cp "$SECRET_FILE" /etc/velko/es-auth-secret
# The filesystem the guards hold: this tmpfs alone.
mount -t tmpfs -o size=32m tmpfs "$WORK"
printf '%s\\n' "$WORK" > /etc/velko/es-watched-filesystems
mkdir -p "$WORK/project/denied" "$WORK/bin"
echo fine > "$WORK/project/ok.txt"
echo secret > "$WORK/project/denied/secret.txt"
cp "$(readlink -f /bin/true)" "$WORK/bin/curl"
export HOME="$OV/home"
exec "$EXT"
"""

# The look-alike: runs each line it reads in a child shell and says how it ended.
AGENT = 'while read -r line; do sh -c "$line"; echo "rc=$?"; done'


class Daemon(StandinDaemon):
    def records(self):
        return [e["record"] for e in super().records() if "record" in e]


def policy(serial, mode="enforce", exec_mode="enforce", ttl=600):
    return {"type": "kernel_policy", "v": 1, "generation": 1, "serial": serial, "mode": mode, "ttl_sec": ttl,
            "exec_auth": True, "exec_mode": exec_mode,
            "selectors": [{"t": "target_prefix", "p": WORK + "/project/denied/", "ev": ["open"]}],
            "rules": [{"id": "secrets", "act": "deny", "ev": ["open"], "prefixes": [WORK + "/project/denied/"],
                       "tiers": 7},
                      {"id": "nocurl", "act": "deny", "ev": ["exec"], "bins": ["curl"], "tiers": 7}]}


@unittest.skipUnless(os.geteuid() == 0, "needs root: a private mount namespace, BPF and fanotify permission events")
class RealGuardsTest(unittest.TestCase):
    def setUp(self):
        hold_real_extension_lock(self)
        self.tmp = temp_folder("vlk-e2e-guards-", self)
        self.secret_file = write_file(os.path.join(self.tmp, "secret"), SECRET + "\n")
        self.etc_view = os.path.join(self.tmp, "etc-view")
        self.overlay = os.path.join(self.tmp, "overlay")
        for d in (self.etc_view, self.overlay):
            os.mkdir(d)
        self.daemon = Daemon(self.tmp, self.secret_file)
        self.ext = None
        self.agent = None
        self.others = []  # processes started outside the agent's tree
        self.err_path = os.path.join(self.tmp, "ext.err")
        self.seq = 0

    def tearDown(self):
        for proc in self.others:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)
        if self.agent is not None:
            if self.agent.poll() is None:
                self.agent.kill()
                self.agent.wait()
            self.agent.stdin.close()
            self.agent.stdout.close()
        if self.ext is not None and self.ext.poll() is None:
            self.ext.kill()
            self.ext.wait()
        self.daemon.stop()

    # ------------------------------------------------------------------------------------------

    def start_extension(self):
        env = dict(os.environ, OV=self.overlay, SOCK=self.daemon.socket, SECRET_FILE=self.secret_file,
                   EXT=EXTENSION, ETC_VIEW=self.etc_view, WORK=WORK)
        with open(self.err_path, "w") as err:
            self.ext = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         NAMESPACE_SCRIPT], env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.daemon.wait("auths", 1)
        self.wait_log("process events from BPF", prefix=True)

    def log_lines(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return [line.split(": ", 1)[1].rstrip("\n") for line in f if ": " in line]

    def wait_log(self, text, prefix=False, timeout=30):
        match = (lambda l: l.startswith(text)) if prefix else (lambda l: l == text)
        return wait_until(lambda: any(match(l) for l in self.log_lines()), "log line %r" % text, timeout=timeout)

    def in_namespace(self, argv, **kw):
        """A command in the extension's mount namespace, outside the agent's tree."""
        return subprocess.run(["nsenter", "--mount", "--target", str(self.ext.pid), "--"] + argv,
                              capture_output=True, text=True, timeout=60, **kw)

    def start_agent(self, recorded=False):
        """The look-alike, declared by track_root. `recorded`: a shell laid out as the claude CLI,
        which the extension also recognises as an agent and records."""
        shell = "sh"
        if recorded:
            shell = WORK + "/home/.local/share/claude/versions/1.0.0/claude"
            made = self.in_namespace(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cp "$(readlink -f /bin/dash)" "$1"',
                                      "prepare", shell])
            self.assertEqual(made.returncode, 0, made.stderr)
        self.agent = subprocess.Popen(["nsenter", "--mount", "--target", str(self.ext.pid), "--", shell, "-c", AGENT],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.seq += 1
        self.daemon.send_control({"type": "track_root", "v": 1, "seq": self.seq, "pid": self.agent.pid,
                                  "tier": "labelled"})
        wait_until(lambda: any(l.startswith("track control: applied(trackRoot(seq=%d, pid=%d" % (self.seq, self.agent.pid))
                               for l in self.log_lines()), "the agent's track_root applied")

    def agent_runs(self, command):
        """Runs `command` in a child of the agent; its output lines and exit status."""
        self.agent.stdin.write(command + "\n")
        self.agent.stdin.flush()
        lines = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            line = self.agent.stdout.readline()
            if not line:
                break
            line = line.rstrip("\n")
            if line.startswith("rc="):
                return lines, int(line[3:])
            lines.append(line)
        self.fail("the agent did not finish %r" % command)

    def arm(self, serial, **kw):
        before = sum(1 for l in self.log_lines() if l.startswith("Warden ARMED"))
        closed = self.log_lines().count("permission group closed")
        self.daemon.send_control(policy(serial, **kw))
        wait_until(lambda: sum(1 for l in self.log_lines() if l.startswith("Warden ARMED")) > before, "the file guard armed")
        self.wait_log("ExecWarden ARMED (shadow): AUTH_EXEC NOTIFY_FORK NOTIFY_EXIT")
        # The guards arm in either order: the group is made for the first and changes its marks
        # for the second.
        self.wait_log("permission group holds ", prefix=True)
        made = [l for l in self.log_lines() if l.startswith("permission group holds ")][-1]
        self.assertTrue(made.endswith(" on " + WORK), made)

        def holds_both():
            said = [l for l in self.log_lines() if l.startswith("permission group")]
            return said and ("holds opens and execs" in said[-1])
        try:
            wait_until(holds_both, "the permission group holding opens and execs")
        except AssertionError as e:
            # What the group said, and the guards, for the failure's report.
            said = [l for l in self.log_lines() if l.startswith(("permission", "no permission", "Warden", "ExecWarden"))]
            raise AssertionError("%s; the extension said: %s" % (e, said[-12:])) from None
        # One guard arming beside the other never lets go of what the group holds.
        self.assertEqual(self.log_lines().count("permission group closed"), closed)

    def heartbeat_counts(self, showing, what):
        def find():
            for r in reversed(self.daemon.records()):
                if r.get("type") == "heartbeat" and showing(r["event_counts"]):
                    return r["event_counts"]
            return None
        return wait_until(find, what, timeout=40)

    def run_huge_executable(self):
        """A 1 TiB sparse copy of true run outside the agent's tree: an executable that takes
        minutes to read whole. It is left running (or waiting) while the test goes on."""
        huge = WORK + "/bin/huge"
        made = self.in_namespace(["sh", "-c", "cp \"$(readlink -f /bin/true)\" %s && truncate -s 1T %s" % (huge, huge)])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.others.append(subprocess.Popen(["nsenter", "--mount", "--target", str(self.ext.pid), "--", huge],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)  # its exec is under way (not a wait for a result: what follows must not wait on it)

    def exec_recorded(self, marker, timeout):
        def found():
            return any(r.get("type") == "exec" and marker in r.get("process", {}).get("args", [])
                       for r in self.daemon.records())
        return wait_until(found, "an exec record with %r" % marker, timeout=timeout)

    def heartbeat_auth(self, showing, what):
        def find():
            for r in reversed(self.daemon.records()):
                if r.get("type") == "heartbeat" and showing(r["auth"]):
                    return r["auth"]
            return None
        return wait_until(find, what, timeout=40)

    # ------------------------------------------------------------------------------------------

    def test_enforce_refuses_the_agents_tree_and_no_one_else(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        secret = WORK + "/project/denied/secret.txt"

        out, rc = self.agent_runs("cat %s" % secret)
        self.assertNotEqual(rc, 0)
        out, rc = self.agent_runs("cat %s/project/ok.txt" % WORK)
        self.assertEqual((out, rc), (["fine"], 0))
        # A child started and opening at once, a thousand times: refused every time.
        out, rc = self.agent_runs("n=0; i=0; while [ $i -lt 1000 ]; do i=$((i+1)); "
                                  "if cat %s >/dev/null 2>&1; then n=$((n+1)); fi; done; echo leaked=$n" % secret)
        self.assertEqual((out, rc), (["leaked=0"], 0))
        out, rc = self.agent_runs("cat %s 2>&1" % secret)
        self.assertTrue(out and "Operation not permitted" in out[0], out)

        # A denied exec does not run (a shell says 126); outside the tree the same program runs.
        out, rc = self.agent_runs("%s/bin/curl https://example.invalid" % WORK)
        self.assertEqual(rc, 126)
        self.assertEqual(self.in_namespace([WORK + "/bin/curl"]).returncode, 0)
        self.assertEqual(self.in_namespace(["cat", secret]).stdout, "secret\n")

        auth = self.heartbeat_auth(lambda a: a["denies"] >= 1002 and a["exec_denies"] >= 1, "the denies counted")
        self.assertTrue(auth["armed"] and auth["enforcing"], auth)
        self.assertEqual(auth["failed_responses"], 0, auth)
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_what_the_kernel_stopped_asking_about_is_asked_again_after_a_rename_a_link_or_a_policy(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        project = WORK + "/project"
        # Read over and over while no rule names them: the kernel stops asking about them.
        for name in ("moved", "linked"):
            self.assertEqual(self.in_namespace(["sh", "-c", "echo %s > %s/%s.txt" % (name, project, name)]).returncode, 0)
            out, rc = self.agent_runs("for i in 1 2 3; do cat %s/%s.txt; done" % (project, name))
            self.assertEqual((out, rc), ([name] * 3, 0))
        out, rc = self.agent_runs("for i in 1 2 3; do cat %s/ok.txt; done" % project)
        self.assertEqual((out, rc), (["fine"] * 3, 0))

        # Renamed, or linked, into the denied folder (by someone outside the tree): refused there
        # once the rename's or the link's notice has reached the extension, a moment later.
        self.assertEqual(self.in_namespace(["mv", project + "/moved.txt", project + "/denied/moved.txt"]).returncode, 0)
        self.assertEqual(self.in_namespace(["ln", project + "/linked.txt", project + "/denied/linked.txt"]).returncode, 0)
        for name in ("moved", "linked"):
            out, rc = self.agent_runs("i=0; while [ $i -lt 1000 ] && cat %s/denied/%s.txt >/dev/null 2>&1; do "
                                      "i=$((i+1)); sleep 0.01; done; cat %s/denied/%s.txt 2>&1"
                                      % (project, name, project, name))
            self.assertTrue(rc != 0 and out and "Operation not permitted" in out[0], (name, out, rc))

        # A policy that now names the file read before: refused as soon as the guard armed on it.
        p = policy(2)
        p["selectors"].append({"t": "target_prefix", "p": project + "/", "ev": ["open"]})
        p["rules"].append({"id": "project", "act": "deny", "ev": ["open"], "prefixes": [project + "/ok"], "tiers": 7})
        before = sum(1 for l in self.log_lines() if l.startswith("Warden ARMED"))
        self.daemon.send_control(p)
        wait_until(lambda: sum(1 for l in self.log_lines() if l.startswith("Warden ARMED")) > before, "the new policy armed")
        out, rc = self.agent_runs("cat %s/ok.txt 2>&1" % project)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[0], (out, rc))

    def test_shadow_counts_and_the_kill_switch_disarms(self):
        self.start_extension()
        self.start_agent()
        self.arm(1, mode="shadow", exec_mode="shadow")
        secret = WORK + "/project/denied/secret.txt"
        out, rc = self.agent_runs("cat %s" % secret)
        self.assertEqual((out, rc), (["secret"], 0))
        out, rc = self.agent_runs("%s/bin/curl" % WORK)
        self.assertEqual(rc, 0)
        self.heartbeat_auth(lambda a: a["shadow_would_deny"] >= 1 and a["exec_deny_shadow"] >= 1,
                            "the would-be denies counted")

        # Enforcing now; the kill switch then takes both guards down and the group goes.
        self.arm(2)
        self.assertNotEqual(self.agent_runs("cat %s" % secret)[1], 0)
        write_file(os.path.join(self.etc_view, "es-auth-kill"), "")
        self.wait_log("Warden DISARMED: kill_switch")
        self.wait_log("permission group closed")
        self.assertEqual(self.agent_runs("cat %s" % secret), (["secret"], 0))
        self.assertEqual(self.agent_runs("%s/bin/curl" % WORK)[1], 0)

    def test_an_expired_policy_disarms_and_nothing_is_refused_after(self):
        self.start_extension()
        self.start_agent()
        # Armed, and the first open refused, well within the policy's time to live (up to 1.5 s
        # on a loaded machine under ASan); the first heartbeat, 10 s after the extension started,
        # already finds it expired.
        self.arm(1, ttl=6)
        secret = WORK + "/project/denied/secret.txt"
        self.assertNotEqual(self.agent_runs("cat %s" % secret)[1], 0)
        # The heartbeat (every 10 s) clears the stale policy; the exec guard follows at its reconcile.
        self.wait_log("Warden DISARMED: stale_policy", timeout=40)
        self.wait_log("ExecWarden DISARMED", timeout=40)
        self.wait_log("permission group closed")
        self.assertEqual(self.agent_runs("cat %s" % secret), (["secret"], 0))
        self.assertEqual(self.agent_runs("%s/bin/curl" % WORK)[1], 0)

    def test_a_huge_executable_run_by_anyone_holds_up_no_decision_and_no_record(self):
        self.start_extension()
        self.start_agent(recorded=True)
        self.arm(1)
        self.run_huge_executable()
        secret = WORK + "/project/denied/secret.txt"

        # Refused, by the guard, long before the deadline (5 s) that would have allowed it.
        started = time.monotonic()
        out, rc = self.agent_runs("cat %s 2>&1" % secret)
        took = time.monotonic() - started
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[0], (out, rc))
        self.assertLess(took, 3.0, "refused by the guard, not at the deadline")
        # The agent's next exec reaches the daemon while the huge one is still being looked at.
        self.assertEqual(self.agent_runs("/bin/echo huge-marker-1"), (["huge-marker-1"], 0))
        self.exec_recorded("huge-marker-1", timeout=3)

        counts = self.heartbeat_counts(lambda c: c.get("kernel_exec_unidentified_too_large", 0) >= 1,
                                       "the executable too large to identify counted")
        self.assertEqual(counts["kernel_auth_group_released"], 0, counts)
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_out_of_descriptors_under_a_stall_no_open_waits_and_none_is_refused_unasked(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        many = WORK + "/project/many"
        made = self.in_namespace(["sh", "-c", "mkdir %s && for i in $(seq 600); do echo $i > %s/f$i; done" % (many, many)])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.run_huge_executable()
        limited = subprocess.run(["prlimit", "--pid", str(self.ext.pid), "--nofile=512:512"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(limited.returncode, 0, limited.stderr)

        # 600 openers at once, outside the agent's tree, of files no rule names: none is refused.
        storm = self.in_namespace(["sh", "-c", "for i in $(seq 600); do (cat %s/f$i >/dev/null 2>&1 || echo refused $i) & "
                                               "done; wait" % many])
        self.assertEqual(storm.returncode, 0, storm.stderr)
        self.assertEqual(storm.stdout, "", "files no rule names were refused")
        # An unrelated open afterwards finishes, and the guard still refuses the agent.
        after = self.in_namespace(["timeout", "7", "cat", WORK + "/project/ok.txt"])
        self.assertEqual((after.returncode, after.stdout), (0, "fine\n"))
        out, rc = self.agent_runs("cat %s/project/denied/secret.txt 2>&1" % WORK)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[0], (out, rc))
        counts = self.heartbeat_counts(lambda c: "kernel_auth_group_released" in c, "the permission counts")
        self.assertEqual(counts["kernel_auth_group_released"], 0, counts)
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_a_double_forked_orphan_stays_in_the_agents_tree_after_its_parent_died(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        secret = WORK + "/project/denied/secret.txt"
        # The middle shell exits at once: when the orphan acts, its parent is gone and it is a
        # child of pid 1 (or of a subreaper); every shell between execs unheld.
        launchers = [("double fork", "sh -c '%s &'"), ("setsid and double fork", "setsid -f sh -c '%s &'")]
        # (what, command, the agent's result, the same outside the tree)
        actions = [("open", "cat %s" % secret, lambda out, rc: rc != 0 and "Operation not permitted" in out,
                    lambda out, rc: rc == 0 and out == "secret\n"),
                   ("exec", WORK + "/bin/curl", lambda out, rc: rc == 126, lambda out, rc: rc == 0)]
        n = 0
        for launcher_name, launcher in launchers:
            for what, command, refused, works in actions:
                for inside in (True, False):
                    n += 1
                    result = "%s/orphan-%d" % (WORK, n)
                    line = launcher % ("(sleep 0.5; %s >%s 2>&1; echo rc=$? >>%s)" % (command, result, result))
                    if inside:
                        self.assertEqual(self.agent_runs(line), ([], 0))
                    else:
                        self.assertEqual(self.in_namespace(["sh", "-c", line]).returncode, 0)
                    ended = wait_until(lambda: "rc=" in self.in_namespace(["cat", result]).stdout,
                                       "the orphan's result (%s, %s)" % (launcher_name, what), timeout=30, step=0.1)
                    self.assertTrue(ended)
                    text = self.in_namespace(["cat", result]).stdout
                    out, _, rc = text.rpartition("rc=")
                    check = refused if inside else works
                    self.assertTrue(check(out, int(rc)), (launcher_name, what, inside, text))
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_a_killed_extension_leaves_nothing_waiting(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        secret = WORK + "/project/denied/secret.txt"
        # Openers keep coming while the extension dies; each ends, the last ones allowed.
        self.agent.stdin.write("i=0; while [ $i -lt 400 ]; do i=$((i+1)); cat %s >/dev/null 2>&1; done\n" % secret)
        self.agent.stdin.flush()
        time.sleep(0.2)  # the loop is under way (not a wait for a result: the kill comes mid-loop)
        self.ext.kill()
        self.ext.wait(timeout=10)
        deadline = time.monotonic() + 30
        line = ""
        while time.monotonic() < deadline and not line.startswith("rc="):
            line = self.agent.stdout.readline()
        self.assertTrue(line.startswith("rc="), "the openers finished")
        # The namespace went with the extension; a new opener of the agent is not held by anyone.
        self.assertEqual(self.agent_runs("cat %s" % secret), (["secret"], 0))


if __name__ == "__main__":
    sys.exit(unittest_main())
