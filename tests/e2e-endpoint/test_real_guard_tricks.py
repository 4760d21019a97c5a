"""End-to-end tests of the guards on the real kernel against an agent that tries to get round them
or to stall the extension: a forged "velko" in a user namespace of its own, the exec's own open
taken by a failed exec or by a second thread, job-control stops, a fatal signal with a core due
on the held filesystem, and a denied program run through a chain of scripts or the loader.

The set-up is test_real_guards.py's: the real extension in a mount namespace of its own, holding
a tmpfs of that namespace alone, with the agent look-alike declared by a track_root frame. Every
wait has a deadline; a held opener that is not answered in time fails the test, and the test then
lets the extension go on (SIGCONT) or ends it, so that nothing is left waiting.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_real_guards as base  # noqa: E402
from test_real_guards import WORK  # noqa: E402
from velko_e2e import unittest_main, wait_until  # noqa: E402

SECRET = WORK + "/project/denied/secret.txt"
PYTHON = os.path.realpath(sys.executable)

# A file of the denied folder that anyone may run, but that is no program: its exec fails with
# ENOEXEC after the kernel has opened it.
NOT_A_PROGRAM = WORK + "/project/denied/not-a-program"

FAILED_EXEC_THEN_OPEN = r"""
import errno, os, sys
path = sys.argv[1]
try:
    os.execv(path, [path])
except OSError as e:
    print("exec", errno.errorcode.get(e.errno, e.errno))
try:
    with open(path) as f:
        print("read", f.read().strip())
except OSError as e:
    print("open", errno.errorcode.get(e.errno, e.errno))
"""

# Two threads of one process, round after round: one execs the file while the other opens it.
RACE = r"""
import os, sys, threading
path, rounds = sys.argv[1], int(sys.argv[2])
opened = 0
start = threading.Barrier(2)
def opener():
    global opened
    for _ in range(rounds):
        start.wait()
        try:
            os.close(os.open(path, os.O_RDONLY))
            opened += 1
        except OSError:
            pass
t = threading.Thread(target=opener)
t.start()
for _ in range(rounds):
    start.wait()
    try:
        os.execv(path, [path])
    except OSError:
        pass
t.join()
print("opened=%d" % opened)
"""


class GuardTricksTest(base.RealGuardsTest):
    def write_in_namespace(self, path, text, mode):
        done = self.in_namespace(["sh", "-c", 'printf "%s" "$2" > "$1" && chmod "$3" "$1"', "write", path, text, mode])
        self.assertEqual(done.returncode, 0, done.stderr)

    def opens_answered(self, seconds=7):
        """Why an unrelated open on the held tmpfs was not answered (allowed) within `seconds`, or
        nothing when it was."""
        target = str(self.agent.pid)
        try:
            out = subprocess.run(["nsenter", "--mount", "--target", target, "--", "cat", WORK + "/project/ok.txt"],
                                 capture_output=True, text=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            return "an unrelated open was not answered within %d s" % seconds
        if out.stdout != "fine\n":
            return "the unrelated open failed: %r" % (out.stderr,)
        return None

    # ------------------------------------------------------------------------------------------

    def test_a_velko_forged_in_a_user_namespace_is_judged_and_the_installed_one_is_not(self):
        self.start_extension()
        # The product's tool as the package installs it, in the extension's own namespace: a
        # root-owned file with one link, on a filesystem of that namespace (a copy of cat).
        installed = self.in_namespace(["sh", "-c", "mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin && "
                                       "cp /bin/cat /usr/local/bin/velko && chmod 0755 /usr/local/bin/velko"])
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.start_agent()
        # Exec rules in shadow mode: an enforcing one stops any program run from a filesystem of
        # the agent's own namespace before it runs (below), and the file guard would not be asked.
        self.arm(1, exec_mode="shadow")

        # Run as the person's user, in a user and mount namespace of the agent's own, where a
        # tmpfs over /usr/local/bin holds its own "velko" (cat again): judged like any program.
        forged_by_user = ("setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm sh -c "
                          "'mount -t tmpfs tmpfs /usr/local/bin && cp /bin/cat /usr/local/bin/velko && "
                          "/usr/local/bin/velko %s 2>&1'" % SECRET)
        out, rc = self.agent_runs(forged_by_user)
        self.assertNotEqual(rc, 0, out)
        self.assertTrue(out and "Operation not permitted" in out[-1], out)
        # The same forgery by root in a mount namespace of its own, copying the installed file's
        # owner and mode: still not the installed file.
        forged_by_root = ("unshare -m sh -c 'mount -t tmpfs tmpfs /usr/local/bin && "
                          "cp /bin/cat /usr/local/bin/velko && /usr/local/bin/velko %s 2>&1'" % SECRET)
        out, rc = self.agent_runs(forged_by_root)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (out, rc))
        # With the exec rules enforced, neither forgery runs at all (killed before it starts).
        self.arm(2)
        self.wait_log("execs no authorisation holds are stopped for the watched processes")
        for command in (forged_by_user, forged_by_root):
            out, rc = self.agent_runs(command)
            self.assertEqual(rc, 128 + signal.SIGKILL, (command, out))
            self.assertNotIn("secret", out, command)
        # The installed tool itself keeps the product's exemption, run from the agent's tree.
        self.assertEqual(self.agent_runs("/usr/local/bin/velko %s" % SECRET), (["secret"], 0))

    def test_a_failed_exec_leaves_its_process_no_way_to_the_denied_file(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        self.write_in_namespace(NOT_A_PROGRAM, "no program\n", "0755")
        script = "/run/failed-exec.py"
        self.write_in_namespace(script, FAILED_EXEC_THEN_OPEN, "0644")
        out, rc = self.agent_runs("%s %s %s" % (PYTHON, script, NOT_A_PROGRAM))
        self.assertEqual((out, rc), (["exec ENOEXEC", "open EPERM"], 0))
        # Outside the tree the same run reads the file.
        outside = self.in_namespace([PYTHON, script, NOT_A_PROGRAM])
        self.assertEqual(outside.stdout.splitlines(), ["exec ENOEXEC", "read no program"], outside.stderr)

    def test_a_second_thread_never_takes_the_open_of_an_exec_under_way(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        self.write_in_namespace(NOT_A_PROGRAM, "no program\n", "0755")
        script = "/run/race.py"
        self.write_in_namespace(script, RACE, "0644")
        out, rc = self.agent_runs("%s %s %s 2000" % (PYTHON, script, NOT_A_PROGRAM))
        self.assertEqual((out, rc), (["opened=0"], 0))

    def test_job_control_stops_leave_the_opens_answered(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        for sig in (signal.SIGTSTP, signal.SIGTTOU, signal.SIGTTIN):
            os.kill(self.ext.pid, sig)
            try:
                problem = self.opens_answered()
                # The agent's own open, killed if nobody answers it in time.
                out, rc = self.agent_runs("timeout -s KILL 7 cat %s 2>&1" % SECRET)
            finally:
                os.kill(self.ext.pid, signal.SIGCONT)
            self.assertIsNone(problem, sig.name)
            self.assertTrue(rc == 1 and out and "Operation not permitted" in out[0], (sig.name, out, rc))
        self.assertIsNone(self.ext.poll(), "the extension keeps running")

    def test_a_fatal_signal_with_a_core_due_on_the_held_filesystem_leaves_nothing_waiting(self):
        # The extension works in the held tmpfs with no limit on its core: with the machine's
        # pattern a plain file name, its core would be written there, on the filesystem it holds.
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        core_there = not pattern.startswith("|") and "/" not in pattern
        script = base.NAMESPACE_SCRIPT.replace('exec "$EXT"', 'cd "$WORK"\nulimit -c unlimited\nexec "$EXT"')
        self.assertNotEqual(script, base.NAMESPACE_SCRIPT)
        saved = base.NAMESPACE_SCRIPT
        base.NAMESPACE_SCRIPT = script
        try:
            self.start_extension()
        finally:
            base.NAMESPACE_SCRIPT = saved
        self.start_agent()
        self.arm(1)
        self.assertNotEqual(self.agent_runs("cat %s" % SECRET)[1], 0)

        os.kill(self.ext.pid, signal.SIGABRT)
        problem = self.opens_answered()
        try:
            self.ext.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.assertIsNone(problem)
        self.assertEqual(self.ext.returncode, -signal.SIGABRT)
        # No core of a process that held the machine's opens (it was not dumpable while armed).
        cores = self.in_agent_namespace(["sh", "-c", "ls %s | grep '^core' || true" % WORK]).stdout.split()
        self.assertEqual(cores, [], "core pattern %r" % pattern if core_there else pattern)
        # Nothing holds the agent any more.
        self.assertEqual(self.agent_runs("cat %s" % SECRET), (["secret"], 0))

    def test_a_denied_program_run_through_a_chain_of_scripts_or_the_loader_is_refused(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        bin_dir = WORK + "/bin"
        # A script whose "#!" names a second script whose "#!" is curl (the kernel follows both),
        # and the program loader (a copy on the held filesystem) run on curl.
        self.write_in_namespace(bin_dir + "/second", "#!%s/curl\n" % bin_dir, "0755")
        self.write_in_namespace(bin_dir + "/first", "#!%s/second\n" % bin_dir, "0755")
        loader = self.in_namespace(["sh", "-c", 'cp "$(readlink -f /lib64/ld-linux-x86-64.so.2)" "$1" && chmod 0755 "$1"',
                                    "copy", bin_dir + "/ld.so"])
        self.assertEqual(loader.returncode, 0, loader.stderr)
        # A program that names curl as its loader (PT_INTERP): here curl is a copy of the loader,
        # so that the same program runs outside the tree.
        system_loader = "/lib64/ld-linux-x86-64.so.2"
        named_loader = WORK + "//b/curl"  # as long as the system loader's name, to patch it in
        self.assertEqual(len(named_loader), len(system_loader))
        with open(os.path.realpath("/bin/true"), "rb") as f:
            program = f.read()
        self.assertEqual(program.count(system_loader.encode() + b"\0"), 1)
        self.write_in_namespace(WORK + "/bin/odd-loader.hex",
                                program.replace(system_loader.encode(), named_loader.encode()).hex(), "0644")
        made = self.in_namespace(["sh", "-c", 'mkdir -p "$1/b" && cp "$(readlink -f %s)" "$1/b/curl" && '
                                  'python3 -c "import sys; open(sys.argv[2], \'wb\').write(bytes.fromhex('
                                  'open(sys.argv[1]).read()))" "$1/bin/odd-loader.hex" "$1/bin/odd-loader" && '
                                  'chmod 0755 "$1/bin/odd-loader"' % system_loader, "make", WORK])
        self.assertEqual(made.returncode, 0, made.stderr)
        for command in (bin_dir + "/first", "%s/ld.so %s/curl" % (bin_dir, bin_dir),
                        "%s/ld.so --argv0 fine %s/curl" % (bin_dir, bin_dir), bin_dir + "/odd-loader"):
            self.assertEqual(self.agent_runs(command)[1], 126, command)
            # Outside the tree the same run works.
            self.assertEqual(self.in_namespace(["sh", "-c", command]).returncode, 0, command)
        # What the chain and the loader run otherwise is allowed in the tree.
        self.assertEqual(self.agent_runs("%s/ld.so /bin/true" % bin_dir)[1], 0)
        self.write_in_namespace(bin_dir + "/fine", "#!/bin/sh\nexit 0\n", "0755")
        self.assertEqual(self.agent_runs(bin_dir + "/fine")[1], 0)

    def in_agent_namespace(self, argv):
        return subprocess.run(["nsenter", "--mount", "--target", str(self.agent.pid), "--"] + argv,
                              capture_output=True, text=True, timeout=60)


if __name__ == "__main__":
    sys.exit(unittest_main())
