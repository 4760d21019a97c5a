"""End-to-end test of the endpoint extension on the real kernel, with real processes.

The real VelkoEndpointExtension runs as root with its fixed paths (/etc/velko, /var/lib/velko) on
private overlays inside a mount namespace, where the test's work folder is a tmpfs of its own: the
only filesystem named in es-watched-filesystems, so the extension's fanotify marks see nothing
else. An agent look-alike, laid out as the native installer lays the claude CLI out under the
home folder, runs real commands in a project there (nsenter puts it in the same mount namespace).
Nothing of the harness names the agent in its arguments (a python process whose exec arguments
name it is rightly an agent itself): its path goes by the environment. The stand-in daemon
receives the records. Other tests run agent look-alikes on this machine at the
same time: every assertion looks at this test's own processes and files only.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (StandinDaemon, end_process, hold_real_extension_lock, temp_folder, unittest_main,  # noqa: E402
                       wait_until, write_file)

EXTENSION = os.environ.get("VELKO_ENDPOINT_EXTENSION", "")
SECRET = "e2e-real-session-secret"

NAMESPACE_SCRIPT = """
set -e
mount -t tmpfs tmpfs "$OV"
mkdir -p "$OV/etc/u" "$OV/etc/w" "$OV/lib/u" "$OV/lib/w"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$OV/etc/u",workdir="$OV/etc/w" /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$OV/lib/u",workdir="$OV/lib/w" /var/lib
mount -t tmpfs -o mode=0755 tmpfs "$WORK"
mkdir -p /etc/velko /var/lib/velko
printf '%s\\n' "$SOCK" > /etc/velko/es-socket-path
cp "$SECRET_FILE" /etc/velko/es-auth-secret
printf '# the test tmpfs alone\\n%s\\n' "$WORK" > /etc/velko/es-watched-filesystems
chmod 0644 /etc/velko/es-watched-filesystems
exec "$EXT"
"""

# The session: each command a child of the agent that execs a real program. What an agent does
# before the Scout has registered it is only counted: the session starts when the test has seen
# the agent registered and says so on its standard input.
SESSION = """
read go
cd "$PROJECT"
/bin/cp /etc/hostname a.txt
/bin/cp a.txt b.txt
/bin/mv b.txt c.txt
/bin/rm a.txt
/bin/mkdir sub node_modules
/usr/bin/touch node_modules/ignored.js
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root: the real kernel's BPF programs or process connector, fanotify "
                                        "marks and a private mount namespace")
class RealSessionTest(unittest.TestCase):
    def setUp(self):
        hold_real_extension_lock(self)
        self.tmp = temp_folder("vlk-real-", self)
        self.secret_file = write_file(os.path.join(self.tmp, "secret"), SECRET + "\n")
        self.overlay = os.path.join(self.tmp, "overlay")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.overlay)
        os.mkdir(self.work)
        self.daemon = StandinDaemon(self.tmp, self.secret_file)
        self.addCleanup(self.daemon.stop)
        self.err_path = os.path.join(self.tmp, "ext.err")
        env = dict(os.environ, OV=self.overlay, WORK=self.work, SOCK=self.daemon.socket,
                   SECRET_FILE=self.secret_file, EXT=EXTENSION)
        with open(self.err_path, "w") as err:
            self.ext = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         NAMESPACE_SCRIPT], env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(end_process, self.ext)
        self.daemon.wait("auths", 1)
        self.wait_log("ES extension running")
        self.wait_log("watching the filesystem of " + self.work)
        print("process events from: " + self.process_source(), flush=True)

    def log_text(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text):
        wait_until(lambda: text in self.log_text() or self.ext.poll() is not None, "log line %r" % text)
        if text not in self.log_text():
            raise AssertionError("the extension ended (%s): %s" % (self.ext.returncode, self.log_text()[-3000:]))

    def process_source(self):
        for line in self.log_text().splitlines():
            if "process events from" in line:
                return line.split("process events from", 1)[1].strip()
        return "not logged"

    def records(self):
        return [e["record"] for e in self.daemon.records() if "record" in e]

    def in_namespace(self, argv, **kwargs):
        """Runs argv in the extension's mount namespace, where the work folder is the tmpfs."""
        return subprocess.run(["nsenter", "--mount", "--target", str(self.ext.pid), "--"] + argv,
                              capture_output=True, text=True, timeout=60, **kwargs)

    def test_an_agent_sessions_commands_reach_the_daemon_as_records_in_order(self):
        home = os.path.join(self.work, "home")
        project = os.path.join(home, "project")
        agent = os.path.join(home, ".local", "share", "claude", "versions", "1.0.0", "claude")
        env = dict(os.environ, AGENT=agent, PROJECT=project, HOME=home, SESSION=SESSION)
        prepared = self.in_namespace(["sh", "-c", 'mkdir -p "${AGENT%/*}" "$PROJECT" && cp /bin/dash "$AGENT"'],
                                     env=env)
        self.assertEqual(prepared.returncode, 0, prepared.stderr)
        session = subprocess.Popen(["nsenter", "--mount", "--target", str(self.ext.pid), "--", "sh", "-c",
                                    'exec "$AGENT" -c "$SESSION"'], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(end_process, session)

        # The Scout's record of the agent's own exec comes after it registered the agent.
        def registered():
            return session.poll() is not None or any(
                r.get("type") == "exec" and r["pid"] == session.pid and
                r.get("exec_target", {}).get("path") == agent for r in self.records())
        wait_until(registered, "the agent's exec record")
        _, err = session.communicate("go\n", timeout=60)
        self.assertEqual(session.returncode, 0, err)

        # The agent's children: the Scout's exec record of each, the agent being the process that
        # performed the exec.
        def execs():
            return [r for r in self.records() if r.get("type") == "exec" and r["process"]["path"] == agent]
        targets = ["/usr/bin/cp", "/usr/bin/cp", "/usr/bin/mv", "/usr/bin/rm", "/usr/bin/mkdir", "/usr/bin/touch"]
        wait_until(lambda: len({r["pid"] for r in execs()}) >= len(targets), "an exec record of every command")
        children = []
        for r in execs():
            if r["pid"] not in children:
                children.append(r["pid"])
        self.assertEqual([next(r for r in execs() if r["pid"] == p)["exec_target"]["path"]
                          for p in children], targets)
        for r in execs():
            self.assertTrue(r["agent_match"]["matched"], r)
            self.assertEqual(r["agent_match"]["platform"], "claude-code", r)
            self.assertEqual(len(r["exec_target"]["cdhash"]), 40, r)
        # Every child's exit, after its file records.
        wait_until(lambda: all(any(r.get("type") == "exit" and r["pid"] == p for r in self.records())
                               for p in children), "the exit record of every command")

        def file_records():
            return [r for r in self.records() if r["pid"] in children and r["type"] not in ("exec", "exit", "fork")]
        seen = [(r["type"], r["event"].get("file", {}).get("path", ""), r["event"].get("file", {}).get("prev_path"))
                for r in file_records()]
        p = project + "/"
        self.assertEqual(seen, [
            # cp /etc/hostname a.txt (its read of /etc is on no watched filesystem)
            ("create", p + "a.txt", None), ("open", p + "a.txt", None), ("write", "", None),
            ("close", p + "a.txt", None),
            # cp a.txt b.txt: the source's close without a change is filtered
            ("open", p + "a.txt", None), ("create", p + "b.txt", None), ("open", p + "b.txt", None),
            ("write", "", None), ("close", p + "b.txt", None),
            ("rename", p + "c.txt", p + "b.txt"),
            ("unlink", p + "a.txt", None),
            ("create", p + "sub", None), ("create", p + "node_modules", None),
            # touch node_modules/ignored.js: a create is judged by its folder alone, which is not
            # noisy; its open is on a noisy path and filtered
            ("create", p + "node_modules/ignored.js", None),
        ], seen)
        closes = [r for r in file_records() if r["type"] == "close"]
        self.assertTrue(all(r["event"]["file"]["modified"] for r in closes), closes)
        # Each command's records lie between its exec record and its exit record. The Recorder
        # writes them in order; the Scout's exec record of the same exec comes from a client of
        # its own, on its own thread, and may arrive anywhere among them (even after the exit).
        def recorders(r):
            return not (r.get("type") == "exec" and r["agent_match"].get("match_reason") != "watched")
        all_records = self.records()
        for pid in children:
            kinds = [r["type"] for r in all_records if r.get("pid") == pid and recorders(r)]
            self.assertEqual(kinds[0], "exec", kinds)
            self.assertEqual(kinds.count("exit"), 1, kinds)
            self.assertEqual(kinds[-1], "exit", kinds)

        # A process outside the tree leaves only counts.
        outside = self.in_namespace(["/usr/bin/touch", project + "/outside.txt"])
        self.assertEqual(outside.returncode, 0, outside.stderr)
        seen_records = len(self.daemon.records())

        def heartbeat():
            recs = self.daemon.records()[seen_records:]
            return next((e["record"] for e in recs if "record" in e and e["record"].get("type") == "heartbeat"), None)
        hb = wait_until(heartbeat, "a heartbeat after the session", timeout=40)
        counts = hb["event_counts"]
        self.assertEqual(counts.get("kernel_events_lost"), 0, counts)
        # The process events apart, by kind: none of the session's forks, execs or exits was lost.
        for key in ("kernel_process_events_lost", "kernel_fork_lost", "kernel_exec_lost", "kernel_exit_lost"):
            self.assertEqual(counts.get(key), 0, (key, counts))
        self.assertGreaterEqual(counts.get("noisy_path_filtered", 0), 1, counts)
        self.assertGreaterEqual(counts.get("close_unmodified_filtered", 0), 1, counts)
        self.assertGreaterEqual(counts.get("unwatched_process_filtered", 0), 1, counts)
        self.assertFalse([r for r in self.records() if "outside.txt" in str(r.get("event"))])
        self.assertIsNone(self.ext.poll(), "the extension keeps running")


if __name__ == "__main__":
    sys.exit(unittest_main())
