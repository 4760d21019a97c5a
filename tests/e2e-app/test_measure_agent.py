#!/usr/bin/python3
"""End to end: tools/measure-agent, whose figures the README's "Measured" section gives, run
short on the equipment of test_app.py (needs root; skipped otherwise).

With a software TPM the run gets through every step, the presence key enrolled with the
passphrase typed into both fields of the dialog, and prints its three figures. With a TPM that
cannot be opened the application asks for no passphrase: the run stops at that wait with a
message naming what did not come, and prints no figures of an application that never enrolled.
"""
import os
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from velko_e2e import SKIP, temp_folder, unittest_main  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "measure-agent")
BUILD = os.environ.get("VELKO_BUILD_DIR", os.path.join(ROOT, "build"))
SWTPM = os.environ.get("VELKO_SWTPM", "swtpm")
SHORT = ["--runs", "1", "--polls", "3", "--approvals", "5", "--idle", "1"]
FIGURES = ("start-up to the first drawn status item:", "resident memory:", "idle CPU:")

# Stands in for swtpm where the TPM cannot be opened: it leaves the two socket paths that the
# equipment waits for as plain files, which refuse every connection, and stays until it is ended.
UNOPENABLE_TPM = """#!/usr/bin/python3
import signal, sys
for flag in ("--server", "--ctrl"):
    path = sys.argv[sys.argv.index(flag) + 1].split("path=", 1)[1]
    open(path, "w").close()
signal.pause()
"""


class MeasureAgent(unittest.TestCase):
    def measure(self, swtpm):
        if os.geteuid() != 0:
            self.skipTest("needs root for the private namespaces")
        # The tool's own deadlines end every wait; this one only keeps a broken tool from hanging.
        r = subprocess.run([sys.executable, TOOL, "--build", BUILD, "--swtpm", swtpm, *SHORT],
                           capture_output=True, text=True, timeout=480)
        if r.returncode == SKIP:
            self.skipTest(r.stdout.strip())
        return r

    def test_a_short_run_enrols_the_presence_key_and_prints_its_figures(self):
        r = self.measure(SWTPM)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("ok   the dialog closes", r.stdout)  # the enrolment dialog took the passphrase
        for figure in FIGURES:
            self.assertIn(figure, r.stdout)

    def test_a_wait_whose_deadline_passes_ends_the_run_naming_what_did_not_come(self):
        folder = temp_folder("velko-measure-", self)
        fake = os.path.join(folder, "unopenable-tpm")
        with open(fake, "w") as f:
            f.write(UNOPENABLE_TPM)
        os.chmod(fake, stat.S_IRWXU)
        r = self.measure(fake)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        # The tool's own error output goes with every failure: an exception of the equipment exits
        # with status 1 too, with nothing on stdout.
        self.assertIn("measure-agent: the enrolment dialog did not take the passphrase", r.stdout, r.stderr[-4000:])
        self.assertIn("no figures", r.stdout, r.stderr[-4000:])
        for figure in FIGURES:
            self.assertNotIn(figure, r.stdout)


if __name__ == "__main__":
    sys.exit(unittest_main())
