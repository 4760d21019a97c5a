"""End-to-end tests of the guards on the real kernel against an agent with a mount namespace of its
own (an unprivileged user and mount namespace, as `unshare -Urm` makes): a denied file reached
through a bind mount of its folder or through a hard link made before the policy armed, and a
filesystem the agent mounts in its own namespace.

The set-up is test_real_guards.py's: the real extension in a mount namespace of its own, holding
a tmpfs of that namespace alone (its es-watched-filesystems names it), with the agent look-alike
declared by a track_root frame. The look-alike's namespace is cloned from the extension's, so it
holds the host's filesystems too: the tests check that none of them is marked through it.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_real_guards as base  # noqa: E402
from test_real_guards import WORK  # noqa: E402
from velko_e2e import unittest_main, wait_until  # noqa: E402

SECRET = WORK + "/project/denied/secret.txt"
# The person's user in a user and mount namespace of the agent's own.
AS_USER = "setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm sh -c "


def superblock_marks(pid):
    """The devices of every filesystem mark of the fanotify groups of process `pid`, as its
    descriptors' fdinfo lists them (kernel's "sdev" is the superblock's device, in hex)."""
    devices = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) != "anon_inode:[fanotify]":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                for line in f:
                    if line.startswith("fanotify sdev:"):
                        devices.add(int(line.split()[1].split(":")[1], 16))
        except OSError:
            continue
    return devices


def encoded_dev(st_dev):
    """A device number as the kernel writes it in fdinfo (its own dev_t: major above 20 bits of minor)."""
    return (os.major(st_dev) << 20) | os.minor(st_dev)


class MountNamespaceTest(base.RealGuardsTest):
    def send_to_agent(self, command):
        self.agent.stdin.write(command + "\n")
        self.agent.stdin.flush()

    def agent_output(self):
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
        self.fail("the agent did not finish")

    def extension_pid(self):
        """The extension itself (the namespace's shell execs it)."""
        return self.ext.pid

    def marked_devices(self):
        return superblock_marks(self.extension_pid())

    def device_in_namespace(self, path):
        out = self.in_namespace(["stat", "-c", "%d", path])
        self.assertEqual(out.returncode, 0, out.stderr)
        return int(out.stdout.strip())

    # ------------------------------------------------------------------------------------------

    def test_a_denied_file_reached_through_a_bind_mount_of_its_folder_is_refused(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        # Its folder bound over /mnt, then over a folder no rule names, in the agent's namespace.
        for where in ("/mnt", WORK + "/project"):
            out, rc = self.agent_runs(AS_USER + "'mount --bind %s/project/denied %s && cat %s/secret.txt 2>&1'"
                                      % (WORK, where, where))
            self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (where, out, rc))
        # A file no rule names, reached the same way, reads.
        out, rc = self.agent_runs(AS_USER + "'mount --bind %s/project /mnt && cat /mnt/ok.txt'" % WORK)
        self.assertEqual((out, rc), (["fine"], 0))
        # Outside the agent's tree the denied file reads.
        self.assertEqual(self.in_namespace(["cat", SECRET]).stdout, "secret\n")

    def test_a_hard_link_made_before_arming_or_after_is_refused(self):
        self.start_extension()
        linked = WORK + "/project/linked.txt"
        made = self.in_namespace(["ln", SECRET, linked])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_agent()
        self.arm(1)
        out, rc = self.agent_runs("cat %s 2>&1" % linked)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (out, rc))
        # A link made after arming.
        made = self.in_namespace(["ln", SECRET, WORK + "/project/later.txt"])
        self.assertEqual(made.returncode, 0, made.stderr)
        out, rc = self.agent_runs("cat %s/project/later.txt 2>&1" % WORK)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (out, rc))
        # And through a bind mount of the folder the link is in.
        out, rc = self.agent_runs(AS_USER + "'mount --bind %s/project /mnt && cat /mnt/linked.txt 2>&1'" % WORK)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (out, rc))
        self.assertEqual(self.agent_runs("cat %s/project/ok.txt" % WORK), (["fine"], 0))

    def test_a_filesystem_mounted_in_the_agents_namespace_is_held(self):
        # (Its writes are recorded too: the records of files under /run, where this set-up's held
        # tmpfs is, are the Recorder's noise; the layer's own test sees them.)
        self.start_extension()
        self.start_agent()
        self.arm(1)
        own = WORK + "/project/denied/own"
        go = WORK + "/go"
        made = self.in_namespace(["mkdir", "-m", "0777", own])
        self.assertEqual(made.returncode, 0, made.stderr)
        # The look-alike mounts a tmpfs of its own where the rule denies (its files have no other
        # path), waits until it is told to go on, then runs a program there, writes a file there
        # and reads it.
        # A denied program copied there does not run (126) either.
        self.send_to_agent(AS_USER + "'mount -t tmpfs tmpfs %s && i=0; while [ ! -e %s ] && [ $i -lt 600 ]; do "
                           "sleep 0.05; i=$((i+1)); done; cp %s/bin/curl %s/curl; %s/curl; echo curl=$?; "
                           "echo mine > %s/mine.txt; cat %s/mine.txt 2>&1'" % (own, go, WORK, own, own, own, own))
        self.wait_log("permission marks on the filesystem at %s (tmpfs" % own, prefix=True)
        self.wait_log("watching the filesystem at %s (tmpfs" % own, prefix=True)
        self.assertEqual(self.in_namespace(["touch", go]).returncode, 0)
        out, rc = self.agent_output()
        self.assertIn("curl=126", out)
        self.assertTrue(rc != 0 and out and "Operation not permitted" in out[-1], (out, rc))

    def test_an_allowed_program_on_a_filesystem_mounted_in_the_agents_namespace_runs(self):
        # Held there, a program is judged by the exec rules like any other: an allowed one runs
        # (it is not stopped as an image no mark holds), a denied one is refused.
        self.start_extension()
        self.start_agent()
        self.arm(1)
        own = WORK + "/project/own"
        go = WORK + "/go-own"
        made = self.in_namespace(["mkdir", "-m", "0777", own])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.send_to_agent(AS_USER + "'mount -t tmpfs tmpfs %s && i=0; while [ ! -e %s ] && [ $i -lt 600 ]; do "
                           "sleep 0.05; i=$((i+1)); done; cp /bin/true %s/true; %s/true; echo true=$?; "
                           "cp %s/bin/curl %s/curl; %s/curl; echo curl=$?'" % (own, go, own, own, WORK, own, own))
        self.wait_log("permission marks on the filesystem at %s (tmpfs" % own, prefix=True)
        self.assertEqual(self.in_namespace(["touch", go]).returncode, 0)
        out, rc = self.agent_output()
        self.assertIn("true=0", out, (out, rc))
        self.assertIn("curl=126", out, (out, rc))

    def test_the_hosts_filesystems_are_never_marked_through_the_agents_namespace(self):
        self.start_extension()
        self.start_agent()
        self.arm(1)
        root = encoded_dev(os.stat("/").st_dev)
        held = encoded_dev(self.device_in_namespace(WORK))
        self.assertEqual(self.marked_devices(), {held})
        # Under the held path, in the agent's namespace: the host's root bound there, and a tmpfs
        # of the agent's own beside it. Only the tmpfs is marked.
        mine = WORK + "/project/mine"
        said = WORK + "/project/said"
        made = self.in_namespace(["mkdir", "-m", "0777", WORK + "/project/host", mine, said])
        self.assertEqual(made.returncode, 0, made.stderr)
        go = WORK + "/go"
        self.send_to_agent(AS_USER + "'mount --rbind / %s/project/host && mount -t tmpfs tmpfs %s && "
                           "stat -c %%d %s/. > %s/dev && i=0; while [ ! -e %s ] && [ $i -lt 600 ]; do sleep 0.05; "
                           "i=$((i+1)); done'" % (WORK, mine, mine, said, go))
        self.wait_log("permission marks on the filesystem at %s (tmpfs" % mine, prefix=True)
        self.wait_log("watching the filesystem at %s (tmpfs" % mine, prefix=True)
        # The mark can come before the agent's shell has written the number: the shell makes the
        # file first, and stat writes its whole line at once.
        def said_line():
            out = self.in_namespace(["cat", said + "/dev"]).stdout
            return out if out.endswith("\n") else ""
        mine_dev = encoded_dev(int(wait_until(said_line, "the device number of the agent's tmpfs")))
        # Both groups (file events, permissions) mark the held tmpfs and the agent's own; neither
        # marks the host's root, though the agent's namespace has it, under the held path too.
        marks = self.marked_devices()
        self.assertNotIn(root, marks)
        self.assertEqual(marks, {held, mine_dev})
        self.assertEqual(self.in_namespace(["touch", go]).returncode, 0)
        self.assertEqual(self.agent_output()[1], 0)
        # Once the agent's namespace is gone its filesystem is let go of.
        wait_until(lambda: self.marked_devices() == {held}, "the agent's filesystem let go of", timeout=20)


if __name__ == "__main__":
    sys.exit(unittest_main())
