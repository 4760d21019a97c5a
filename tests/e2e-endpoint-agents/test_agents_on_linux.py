"""End-to-end tests of agents as they start on Linux, watched by the real endpoint extension.

The real VelkoEndpointExtension runs as root on the real kernel, with its fixed paths (/etc/velko,
/var/lib/velko) on private overlays inside a mount namespace; it watches the filesystems of this
test's folder and of the system's libraries only (es-watched-filesystems). The stand-in daemon
receives its records. The programs are real: a shell, a real Python interpreter, and agent
look-alikes laid out as an npm package installs itself. Other tests run agent look-alikes on this
machine at the same time, so every assertion looks at this test's own processes only.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (StandinDaemon, end_process, hold_real_extension_lock, temp_folder, unittest_main,  # noqa: E402
                       wait_until, write_file)

EXTENSION = os.environ.get("VELKO_ENDPOINT_EXTENSION", "")
SECRET = "e2e-agents-secret"

NAMESPACE_SCRIPT = """
set -e
mount -t tmpfs tmpfs "$OV"
mkdir -p "$OV/etc/u" "$OV/etc/w" "$OV/lib/u" "$OV/lib/w"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$OV/etc/u",workdir="$OV/etc/w" /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$OV/lib/u",workdir="$OV/lib/w" /var/lib
mkdir -p /etc/velko /var/lib/velko
printf '%s\\n' "$SOCK" > /etc/velko/es-socket-path
cp "$SECRET_FILE" /etc/velko/es-auth-secret
printf '%s\\n' $WATCHED > /etc/velko/es-watched-filesystems
chmod 0644 /etc/velko/es-watched-filesystems
exec "$EXT"
"""

# Where a program's start opens what is not its own: the loader's libraries and cache, the
# interpreter's installation, locale data, and the kernel's views.
SYSTEM_PATHS = ("/usr/lib/", "/lib/", "/lib64/", "/usr/lib64/", "/usr/local/lib/", "/usr/share/", "/etc/ld.so.cache",
                "/etc/locale.alias", "/proc/", "/sys/", "/dev/")


def file_path(record):
    return record.get("event", {}).get("file", {}).get("path")


def mount_point(path):
    return subprocess.run(["findmnt", "-n", "-o", "TARGET", "-T", path], capture_output=True, text=True,
                          check=True).stdout.strip()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the real kernel's BPF programs and fanotify marks, and a "
                                        "private mount namespace")
class AgentsOnLinuxTest(unittest.TestCase):
    def setUp(self):
        hold_real_extension_lock(self)
        self.tmp = temp_folder("vlk-agents-", self)
        self.secret_file = write_file(os.path.join(self.tmp, "secret"), SECRET + "\n")
        self.overlay = os.path.join(self.tmp, "overlay")
        os.mkdir(self.overlay)
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.home, "project")
        os.makedirs(os.path.join(self.project, "src"))
        self.daemon = StandinDaemon(self.tmp, self.secret_file)
        self.addCleanup(self.daemon.stop)
        self.err_path = os.path.join(self.tmp, "ext.err")
        self.ext = None

    def start_extension(self):
        watched = sorted({mount_point(self.tmp), mount_point("/usr/lib"), mount_point("/etc/ld.so.cache")})
        env = dict(os.environ, OV=self.overlay, SOCK=self.daemon.socket, SECRET_FILE=self.secret_file,
                   EXT=EXTENSION, WATCHED=" ".join(watched))
        with open(self.err_path, "w") as err:
            self.ext = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         NAMESPACE_SCRIPT], env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(end_process, self.ext)
        self.daemon.wait("auths", 1)
        self.wait_log("ES extension running")
        print("process source: " + self.process_source(), flush=True)

    def log_text(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text):
        wait_until(lambda: text in self.log_text() or self.ext.poll() is not None, "log line %r" % text)
        if text not in self.log_text():
            raise AssertionError("the extension ended (%s): %s" % (self.ext.returncode, self.log_text()[-2000:]))

    def process_source(self):
        text = self.log_text()
        for line in text.splitlines():
            if "process events from" in line:
                return line.split("process events from", 1)[1].strip()
        return "not logged"

    def records(self):
        return [e["record"] for e in self.daemon.records() if "record" in e]

    def records_of(self, pid):
        return [r for r in self.records() if r.get("pid") == pid]

    def wait_records(self, pid, predicate, what):
        """The records of the pid that satisfy the predicate, once there is one; at the deadline an
        AssertionError that shows what the pid has and the extension's last log lines."""
        try:
            return wait_until(lambda: [r for r in self.records_of(pid) if predicate(r)], what)
        except AssertionError:
            raise AssertionError("timed out waiting for %s; records of %d: %r; log: %s" % (
                what, pid, self.records_of(pid), self.log_text()[-3000:])) from None

    def shell(self, script, stdin=None):
        """A real shell running a script of command lines as a person types them in a terminal:
        each command is a child of the shell that execs the program. The script is read from the
        home folder by a relative name, so that no agent's name is in the shell's own arguments."""
        write_file(os.path.join(self.home, "session.sh"), script)
        return subprocess.Popen(["bash", "session.sh"], cwd=self.home, env=dict(os.environ, HOME=self.home),
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def agent_exec(self, shell, target):
        """The Scout's exec record of the shell's child that started `target`."""
        def scout_exec(r):
            return (r.get("type") == "exec" and r.get("ppid") == shell.pid
                    and r["agent_match"]["match_reason"] != "watched"
                    and r.get("exec_target", {}).get("path") == target)
        try:
            return wait_until(lambda: [r for r in self.records() if scout_exec(r)], "the exec record")
        except AssertionError:
            raise AssertionError("no exec record of %s started by %d; its exec records: %r; log: %s" % (
                target, shell.pid, [r for r in self.records() if r.get("ppid") == shell.pid],
                self.log_text()[-3000:])) from None

    def install_claude(self, program):
        """A copy of `program` laid out as a global npm install lays Claude Code out: a native
        launcher inside the package, linked from the prefix's bin folder (~/.npm-global/bin)."""
        package_bin = os.path.join("lib", "node_modules", "@anthropic-ai", "claude-code", "bin")
        prefix = os.path.join(self.home, ".npm-global")
        launcher = os.path.join(prefix, package_bin, "claude.exe")
        os.makedirs(os.path.dirname(launcher))
        shutil.copy2(shutil.which(program), launcher)
        os.makedirs(os.path.join(prefix, "bin"))
        os.symlink(os.path.join("..", package_bin, "claude.exe"), os.path.join(prefix, "bin", "claude"))
        return launcher

    def test_an_agent_started_from_a_shell_is_recorded_from_its_start(self):
        # The look-alike is a real program that writes what it reads to the file it is given,
        # from its own process.
        launcher = self.install_claude("tee")
        with open(launcher, "rb") as f:
            launcher_hash = hashlib.sha256(f.read()).hexdigest()
        self.start_extension()

        notes = os.path.join(self.project, "NOTES.md")
        # The agent is started by its name on PATH; it writes what it reads to its file. It is
        # given its input once its exec record has arrived: the Recorder and the Scout are two
        # clients, each on its own thread, and what the agent does before the Scout has
        # registered it would reach the Recorder as the doing of an unwatched process.
        shell = self.shell('PATH="$HOME/.npm-global/bin:$PATH"\ncd project\nclaude NOTES.md\n', stdin=subprocess.PIPE)
        self.addCleanup(end_process, shell)
        execs = self.agent_exec(shell, launcher)
        pid = execs[0]["pid"]
        out, _ = shell.communicate("the agent's notes\n", timeout=60)
        self.assertEqual(shell.returncode, 0, out)
        with open(notes) as f:
            self.assertEqual(f.read(), "the agent's notes\n")

        self.assertEqual(len(execs), 1, execs)
        r = execs[0]
        self.assertEqual(r["agent_match"], {"matched": True, "platform": "claude-code", "match_reason": "process_path"})
        self.assertEqual(os.path.basename(r["process"]["path"]), "bash")  # the shell's child that performed the exec
        self.assertEqual(r["process"]["args"], ["claude", "NOTES.md"])
        self.assertEqual(r["exec_target"]["path"], launcher)
        self.assertEqual(r["process"]["binary_hash"], launcher_hash)
        self.assertNotEqual(r["exec_target"]["token"]["pid_version"], r["pid_version"])

        # The agent's own process is watched from its start: what it wrote and its exit are
        # recorded under its image.
        exits = self.wait_records(pid, lambda x: x["type"] == "exit", "the agent's exit record")
        self.assertEqual(exits[0]["process"]["path"], launcher)
        self.assertEqual(exits[0]["pid_version"], r["exec_target"]["token"]["pid_version"])
        self.assertEqual(exits[0]["agent_match"], {"matched": True, "platform": "claude-code", "match_reason": "watched"})
        closed = self.wait_records(pid, lambda x: x["type"] == "close" and file_path(x) == notes,
                                   "the close of the agent's file")
        self.assertTrue(closed[0]["event"]["file"]["modified"])
        self.assertEqual(closed[0]["pid_version"], r["exec_target"]["token"]["pid_version"])
        self.assertEqual(closed[0]["agent_match"]["platform"], "claude-code")
        kinds = [x["type"] for x in self.records_of(pid) if x["agent_match"]["match_reason"] == "watched"]
        self.assertLess(kinds.index("close"), kinds.index("exit"), kinds)


    def test_a_watched_interpreters_start_leaves_only_its_own_files(self):
        # The agent (a look-alike that is a shell) runs a tool written in Python as its tools
        # do: the interpreter is the agent's child, watched from its fork on, so every file its
        # start opens reaches the Recorder as a watched process's.
        launcher = self.install_claude("bash")
        source = write_file(os.path.join(self.project, "src", "main.py"), "print('hello')\n")
        result = os.path.join(self.project, "out.txt")
        write_file(os.path.join(self.project, "tool.py"),
                   "import json, os\n"
                   "text = open('src/main.py').read()\n"
                   "with open('out.txt', 'w') as f:\n"
                   "    f.write(json.dumps({'lines': len(text.splitlines()), 'pid': os.getpid()}))\n")
        # The agent starts its tool once told to: once its exec record has arrived, the Scout
        # has registered it (see the test above).
        write_file(os.path.join(self.project, "agent.sh"), "read go\n/usr/bin/python3 tool.py\n")
        self.start_extension()

        shell = self.shell('PATH="$HOME/.npm-global/bin:$PATH"\ncd project\nclaude agent.sh\n', stdin=subprocess.PIPE)
        self.addCleanup(end_process, shell)
        self.agent_exec(shell, launcher)
        out, _ = shell.communicate("go\n", timeout=60)
        self.assertEqual(shell.returncode, 0, out)
        with open(result) as f:
            pid = json.load(f)["pid"]

        self.wait_records(pid, lambda r: r["type"] == "exit", "the interpreter's exit record")
        records = self.records_of(pid)
        self.assertEqual({r["agent_match"]["platform"] for r in records if r["agent_match"]["match_reason"] == "watched"},
                         {"claude-code"})
        paths = [file_path(r) for r in records if file_path(r)]
        self.assertEqual([p for p in paths if p.startswith(SYSTEM_PATHS)], [], "the interpreter's start was recorded")
        # Its exec's own open of the interpreter's image is the exec record alone.
        interpreter = os.path.realpath("/usr/bin/python3")
        self.assertEqual([r for r in records if r["type"] == "open" and file_path(r) == interpreter], [])
        self.assertIn(interpreter, [os.path.realpath(r["exec_target"]["path"]) for r in records if r["type"] == "exec"])
        # Its own files in the project are.
        self.assertIn(source, paths)
        self.assertIn(result, [file_path(r) for r in records if r["type"] == "close"])


if __name__ == "__main__":
    sys.exit(unittest_main())
