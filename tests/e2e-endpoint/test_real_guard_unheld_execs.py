"""End-to-end tests of the execs no fanotify mark can hold, on the real kernel: a memfd run with
execveat, and a program on a tmpfs that the agent mounts in a user and mount namespace of its own.
Neither image is on a filesystem the permission group marks, so no exec authorisation is asked
for; while an enforcing exec policy is armed the extension's BPF exec program ends such an exec
of a watched process before its first instruction, and the exec is recorded with the reason.

The set-up is test_real_guards.py's: the real extension in a mount namespace of its own, holding
a tmpfs of that namespace alone, with the agent look-alike declared by a track_root frame (and
recognised as an agent, so that its execs are recorded). Every wait has a deadline.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_real_guards as base  # noqa: E402
from velko_e2e import unittest_main, wait_until  # noqa: E402

PYTHON = os.path.realpath(sys.executable)
ECHO = os.path.realpath("/bin/echo")
STOP_ARMED = "execs no authorisation holds are stopped for the watched processes"
STOP_DISARMED = "execs no authorisation holds are no longer stopped"
# Killed by SIGKILL, as a shell reports it.
KILLED = 128 + 9

# Copies a program into a memfd and runs it from there (fexecve: execveat with AT_EMPTY_PATH).
MEMFD_EXEC = r"""
import os, sys
program, name, args = sys.argv[1], sys.argv[2], sys.argv[3:]
fd = os.memfd_create(name, 0)
with open(program, "rb") as f:
    data = f.read()
while data:
    data = data[os.write(fd, data):]
os.execve(fd, [name] + args, dict(os.environ))
"""


class UnheldExecsTest(base.RealGuardsTest):
    def prepare(self, **policy):
        self.start_extension()
        self.start_agent(recorded=True)
        self.arm(1, **policy)
        script = "/run/memfd-exec.py"
        done = self.in_namespace(["sh", "-c", 'cat > "$1"', "write", script], input=MEMFD_EXEC)
        self.assertEqual(done.returncode, 0, done.stderr)
        return script

    def exec_record(self, args):
        """The record of the exec whose arguments are `args` exactly."""
        def found():
            for r in self.daemon.records():
                if r.get("type") == "exec" and r.get("process", {}).get("args") == args:
                    return r
            return None
        return wait_until(found, "an exec record of %r" % (args,), timeout=10)

    # ------------------------------------------------------------------------------------------

    def test_a_memfd_copy_run_by_the_agent_does_not_run_and_is_recorded_with_the_reason(self):
        script = self.prepare()
        self.wait_log(STOP_ARMED)
        # The denied program's name, and a program that would print: nothing of it runs.
        out, rc = self.agent_runs("%s %s %s curl memfd-marker-1" % (PYTHON, script, ECHO))
        self.assertEqual((out, rc), ([], KILLED))
        record = self.exec_record(["curl", "memfd-marker-1"])
        self.assertEqual(record.get("event", {}).get("exec", {}).get("stopped"), "unheld_image", record)
        # The new image is named as the kernel names a memfd.
        self.assertEqual(record.get("exec_target", {}).get("path"), "/memfd:curl", record)
        counts = self.heartbeat_counts(lambda c: c.get("kernel_exec_unheld_stopped", 0) >= 1, "the stop counted")
        self.assertGreaterEqual(counts["kernel_exec_unheld_stopped"], 1)

        # Outside the agent's tree the same memfd exec runs.
        outside = self.in_namespace([PYTHON, script, ECHO, "curl", "memfd-marker-2"])
        self.assertEqual((outside.stdout, outside.returncode), ("memfd-marker-2\n", 0), outside.stderr)
        # In the tree, what the held filesystem's marks judge still runs when allowed.
        self.assertEqual(self.agent_runs("echo fine"), (["fine"], 0))

        # A shadow exec policy stops nothing, from the disarm that this policy makes on.
        disarms = self.log_lines().count(STOP_DISARMED)
        self.arm(2, exec_mode="shadow")
        wait_until(lambda: self.log_lines().count(STOP_DISARMED) > disarms, "log line %r" % STOP_DISARMED, timeout=30)
        out, rc = self.agent_runs("%s %s %s curl memfd-marker-3" % (PYTHON, script, ECHO))
        self.assertEqual((out, rc), (["memfd-marker-3"], 0))

    def test_a_copy_on_a_tmpfs_of_the_agents_own_namespace_does_not_run(self):
        self.prepare()
        self.wait_log(STOP_ARMED)
        # As the person's user, in a user and mount namespace of its own: a tmpfs there is no
        # filesystem of the extension's, and no mark holds it.
        command = ("setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm sh -c "
                   "'mount -t tmpfs tmpfs /mnt && cp %s /mnt/curl && /mnt/curl tmpfs-marker; echo inner=$?'" % ECHO)
        out, rc = self.agent_runs(command)
        self.assertEqual((out, rc), (["inner=%d" % KILLED], 0))
        record = self.exec_record(["/mnt/curl", "tmpfs-marker"])
        self.assertEqual(record.get("event", {}).get("exec", {}).get("stopped"), "unheld_image", record)
        # The same run outside the tree works.
        outside = self.in_namespace(["sh", "-c", command.split(" sh -c ", 1)[0] + " sh -c " +
                                     command.split(" sh -c ", 1)[1]])
        self.assertEqual(outside.stdout.splitlines(), ["tmpfs-marker", "inner=0"], outside.stderr)

    def test_a_loader_on_a_tmpfs_of_the_agents_own_namespace_does_not_run_the_program_it_loads(self):
        self.prepare()
        self.wait_log(STOP_ARMED)
        # A copy of echo, on a filesystem of the extension's namespace, whose ELF names as its
        # loader a file on a tmpfs the agent mounts itself: the loader runs first.
        system_loader = "/lib64/ld-linux-x86-64.so.2"
        own_loader = "/mnt/" + "l" * (len(system_loader) - len("/mnt/"))
        with open(ECHO, "rb") as f:
            program = f.read()
        self.assertEqual(program.count(system_loader.encode() + b"\0"), 1)
        patched = program.replace(system_loader.encode(), own_loader.encode())
        made = self.in_namespace(["sh", "-c", 'cat > /run/odd-echo && chmod 0755 /run/odd-echo'],
                                 input=patched.hex())
        self.assertEqual(made.returncode, 0, made.stderr)
        made = self.in_namespace(["sh", "-c", "python3 -c \"import sys; d=open('/run/odd-echo').read(); "
                                  "open('/run/odd-echo', 'wb').write(bytes.fromhex(d))\" && chmod 0755 /run/odd-echo"])
        self.assertEqual(made.returncode, 0, made.stderr)
        command = ("setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm sh -c "
                   "'mount -t tmpfs tmpfs /mnt && cp %s %s && /run/odd-echo loader-marker; echo inner=$?'"
                   % (os.path.realpath(system_loader), own_loader))
        out, rc = self.agent_runs(command)
        self.assertEqual((out, rc), (["inner=%d" % KILLED], 0))
        # The same run outside the tree works.
        outside = self.in_namespace(["sh", "-c", command.split(" sh -c ", 1)[0] + " sh -c " +
                                     command.split(" sh -c ", 1)[1]])
        self.assertEqual(outside.stdout.splitlines(), ["loader-marker", "inner=0"], outside.stderr)


if __name__ == "__main__":
    sys.exit(unittest_main())
