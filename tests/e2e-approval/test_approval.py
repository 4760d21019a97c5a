"""End-to-end test of the approval side.

The real ApprovalController (inside velko-approval-agent) talks to the stand-in daemon's approval
socket, signs with a key in a software TPM (swtpm, started here on a temporary state folder) and
posts its notifications to the test notification server on a private session bus (the harness
tools/notification-server/with_private_bus.py runs this file). The daemon, written independently,
verifies each signed allow with openssl. Every wait is on a condition with a generous deadline.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import JsonLines, unittest_main, wait_until  # noqa: E402
from velko_standin.client import Control  # noqa: E402

AGENT = os.environ.get("VELKO_APPROVAL_AGENT", "")
SWTPM = os.environ.get("VELKO_SWTPM", "swtpm")
NOTIFY_CONTROL = os.environ.get("VELKO_NOTIFY_CONTROL", "")
DAEMON_DIR = os.environ.get("STANDIN_DAEMON", "")
SECRET = "correct horse battery staple"


class NotifyControl:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb", buffering=0)

    def __call__(self, cmd, **args):
        args["cmd"] = cmd
        self.stream.write(json.dumps(args).encode() + b"\n")
        return json.loads(self.stream.readline())

    def close(self):
        self.stream.close()
        self.sock.close()

    def banner(self, request_id):
        for n in self("list")["notifications"]:
            if n["open"] and n["hints"].get("x-velko-identifier") == "velko-approval." + request_id:
                return n
        return None


class Agent(JsonLines):
    """The agent process: its JSON lines, and answers to its presence prompt on stdin."""

    def __init__(self, argv):
        super().__init__(subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1))

    def wait_line(self, predicate, what, since=0):
        found = self.wait(predicate, since)
        if found is None:
            raise AssertionError("timed out waiting for the agent: " + what)
        return found

    def store(self, predicate, what, since=0):
        return self.wait_line(lambda l: l.get("event") == "store" and predicate(l), what, since)[1]

    def answer_prompt(self, purpose, since=0, secret=SECRET):
        _, prompt = self.wait_line(lambda l: l.get("event") == "prompt" and l["purpose"] == purpose,
                                   purpose + " prompt", since)
        self.proc.stdin.write(json.dumps({"secret": secret}) + "\n")
        self.proc.stdin.flush()
        return prompt

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the approval socket is served by root")
class ApprovalEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velko-e2e-approval-")
        self.procs = []
        # The software TPM.
        tpm_sock = os.path.join(self.tmp, "tpm.sock")
        self.tpm = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", "dir=" + self.tmp,
                                     "--server", "type=unixio,path=" + tpm_sock,
                                     "--ctrl", "type=unixio,path=" + tpm_sock + ".ctrl",
                                     "--flags", "not-need-init,startup-clear",
                                     "--log", "file=" + os.path.join(self.tmp, "swtpm.log")])
        wait_until(lambda: os.path.exists(tpm_sock) and os.path.exists(tpm_sock + ".ctrl"), "swtpm")
        # The stand-in daemon with its approval socket.
        self.approval_sock = os.path.join(self.tmp, "approval.sock")
        actl = os.path.join(self.tmp, "approval-control.sock")
        self.daemon = subprocess.Popen([sys.executable, os.path.join(DAEMON_DIR, "standin_daemon.py"),
                                        "--socket", os.path.join(self.tmp, "hook.sock"), "--allow-unauthenticated",
                                        "--approval-socket", self.approval_sock, "--approval-control", actl,
                                        "--log", os.path.join(self.tmp, "daemon.jsonl")])
        wait_until(lambda: os.path.exists(actl) and os.path.exists(self.approval_sock), "the stand-in daemon")
        self.ctl = Control(actl)
        self.notify = NotifyControl(NOTIFY_CONTROL)
        self.agent = Agent([AGENT, "--endpoint", self.approval_sock, "--tcti", "swtpm:path=" + tpm_sock,
                            "--record", os.path.join(self.tmp, "notifications.json")])

    def tearDown(self):
        self.agent.stop()
        try:
            self.ctl("shutdown")
        except (OSError, ConnectionError):
            pass
        self.ctl.close()
        self.notify.close()
        for p in (self.daemon, self.tpm):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def events(self, kind):
        return [e for e in self.ctl("approval_events")["events"] if e["event"] == kind]

    def request(self, rid, **extra):
        body = {"id": rid, "summary": "git push --force", "tool": "Bash", "cwd": "/work/repo",
                "allow_on_toast": True, "tool_input": {"command": "git push --force"},
                "presentation": {"pv": 1, "title": "Force-push to main", "where": "Claude Code · repo",
                                 "lines": ["git push --force"], "auth_reason": "Approve: force-push to main",
                                 "group": {"key": "repo", "label": "repo"}, "relevance": 0.8,
                                 "enrich": {"kind": "shell", "steps": [{"text": "git push --force", "program": "git"}]}}}
        body.update(extra)
        self.assertTrue(self.ctl("approval_request", request=body)["ok"])

    def enrol(self):
        # The first hello goes at once, without a key, while the passphrase is being chosen: the
        # connection is up meanwhile, with Allow off and the reason saying why.
        self.agent.wait_line(lambda l: l.get("event") == "prompt" and l["purpose"] == "choose", "the choose prompt")
        first = wait_until(lambda: [e for e in self.events("approval_hello") if e["ok"]], "a hello")[0]
        self.assertFalse(first["has_key"])
        self.agent.store(lambda s: s["connected"] and s["deny_only_reason"]
                         == "Allow is unavailable until you choose your Velko passphrase.",
                         "connected while the passphrase is chosen")
        self.agent.answer_prompt("choose")
        # Then it connects again at once, and that hello carries the new key.
        hello = wait_until(lambda: [e for e in self.events("approval_hello") if e["ok"] and e["has_key"]],
                           "a hello with the new key")[-1]
        self.assertTrue(hello["has_key"])
        self.assertEqual(hello["frame"]["helper_version"], "velkoagent/e2e")
        self.assertEqual(len(__import__("base64").b64decode(hello["frame"]["presence_key"]["public"])), 65)
        self.agent.store(lambda s: s["connected"] and s["can_allow"], "connected with Allow possible")
        return hello

    def test_allow_from_the_banner_is_signed_and_verified_and_deny_sends_the_clean_note(self):
        self.enrol()
        self.request("r1")
        banner = wait_until(lambda: self.notify.banner("r1"), "the banner of r1")
        self.assertEqual([a[0] for a in banner["actions"]], ["default", "ALLOW", "REVIEW", "DENY", "inline-reply"])
        # Redaction is off in the stand-in's welcome: the presentation's title is shown.
        self.assertEqual(banner["summary"], "Force-push to main")

        mark = self.agent.mark()
        self.assertTrue(self.notify("invoke", id=banner["id"], action="ALLOW")["ok"])
        wait_until(lambda: self.events("approval_get"), "the get of the full request")
        prompt = self.agent.answer_prompt("confirm", since=mark)
        self.assertEqual(prompt["reason"], "Approve: force-push to main")
        decide = wait_until(lambda: self.events("approval_decide"), "the allow")[-1]
        self.assertEqual(decide["action"], "allow")
        self.assertTrue(decide["verified"], decide)
        self.agent.store(lambda s: s["notice"] == "Allowed. Claude Code may ask you to confirm once more."
                         or s["notice"] == "Allowed.", "the notice after the allow", since=mark)
        self.agent.store(lambda s: "r1" not in s["items"], "r1 resolved", since=mark)
        wait_until(lambda: self.notify.banner("r1") is None, "the banner of r1 removed")

        # Deny with a note, through the server's inline reply.
        self.request("r2")
        banner = wait_until(lambda: self.notify.banner("r2"), "the banner of r2")
        self.assertTrue(self.notify("reply", id=banner["id"], text="  don't\n\ttouch   prod\u200b  ")["ok"])
        deny = wait_until(lambda: [e for e in self.events("approval_decide") if e["id"] == "r2"], "the deny")[-1]
        self.assertEqual(deny["action"], "deny")
        self.assertEqual(deny["guidance"], "don't touch prod")
        self.assertIsNone(deny["frame"].get("proof"))

    def test_reconnects_after_the_daemon_returns_and_refuses_a_socket_of_another_user(self):
        self.enrol()
        hellos = len(self.events("approval_hello"))
        self.ctl("approval_stop_listening")
        self.agent.store(lambda s: not s["connected"], "offline")
        self.ctl("approval_start_listening")
        wait_until(lambda: len(self.events("approval_hello")) > hellos, "a new hello")
        self.agent.store(lambda s: s["connected"], "connected again", since=self.agent.mark() - 1)

        # The socket file now belongs to uid 501: the agent connects, checks and sends nothing.
        self.ctl("approval_stop_listening")
        hellos = len(self.events("approval_hello"))
        connects = len(self.events("approval_connected"))
        self.ctl("approval_set_owner", uid=501)
        self.ctl("approval_start_listening")
        self.agent.store(lambda s: s["reason"] == "refused: the approval endpoint is served by uid 501, "
                         "not root — nothing was sent", "the refusal")
        wait_until(lambda: len(self.events("approval_connected")) > connects, "the refused connection")
        self.assertEqual(len(self.events("approval_hello")), hellos)

    def test_a_daemon_without_challenge_gets_no_hello(self):
        self.enrol()
        hellos = len(self.events("approval_hello"))
        connects = len(self.events("approval_connected"))
        self.ctl("approval_mode", mode="no_challenge")
        self.ctl("approval_close")
        self.agent.store(lambda s: s["reason"] == "refused: the daemon did not send its challenge in time — "
                         "nothing was sent", "the opening deadline")
        self.assertGreater(len(self.events("approval_connected")), connects)
        self.assertEqual(len(self.events("approval_hello")), hellos)


if __name__ == "__main__":
    sys.exit(unittest_main())
