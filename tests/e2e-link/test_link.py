"""End-to-end tests of the endpoint extension's daemon link.

The real socket client (inside link-streamer, and inside the VelkoEndpointExtension executable)
talks to the stand-in daemon, which was written independently from the wire description. Every
wait is on a condition with a generous deadline; nothing here sleeps for a fixed time.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (StandinDaemon, SimKernel, end_process, temp_folder, unittest_main, wait_until,  # noqa: E402
                       write_file)

STREAMER = os.environ.get("LINK_STREAMER", "")
EXTENSION = os.environ.get("VELKO_ENDPOINT_EXTENSION", "")
SIM_KERNEL = os.environ.get("VELKO_SIM_KERNEL", "")

CAPABILITIES = ["kernel_policy_schema", "exec", "deny_grant", "tiers", "track_root", "exec_identity",
                "exec_argv_tokens"]

def expected_auth(secret):
    return json.dumps({"type": "auth", "secret": secret, "control": True, "capabilities": CAPABILITIES},
                      separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def spool_records(path):
    """Frames of the spool file: 4-byte big-endian length, then the frame, nothing else."""
    with open(path, "rb") as f:
        data = f.read()
    frames, p = [], 0
    while p + 4 <= len(data):
        (n,) = struct.unpack(">I", data[p:p + 4])
        frames.append(data[p + 4:p + 4 + n])
        p += 4 + n
    assert p == len(data), "spool file does not end on a record boundary"
    return frames


Daemon = StandinDaemon


class Streamer:
    def __init__(self, tmp, socket_path_file, secret_file, spool=None, write_stall=5.0, peer_uid=None):
        self.stderr_path = os.path.join(tmp, "streamer.err")
        args = [STREAMER, "--socket-path-file", socket_path_file, "--secret-file", secret_file,
                "--peer-uid", str(os.getuid() if peer_uid is None else peer_uid),
                "--write-stall", str(write_stall)]
        args += ["--spool", spool] if spool else ["--no-spool"]
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True, bufsize=1)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        if not reply:
            raise AssertionError("link-streamer ended; stderr:\n" + self.log_text())
        return reply.strip()

    def stats(self):
        return json.loads(self.cmd("stats"))

    def wait_stats(self, predicate, what):
        return wait_until(lambda: (lambda s: s if predicate(s) else None)(self.stats()), what)

    def log_text(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self):
        def quit():
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        end_process(self.proc, quit)
        self.stderr.close()


class LinkTest(unittest.TestCase):
    def setUp(self):
        self.tmp = temp_folder("vlk-", self)
        self.secret = "e2e-secret"
        self.secret_file = write_file(os.path.join(self.tmp, "es-auth-secret"), self.secret + "\n")
        self.socket_path_file = write_file(os.path.join(self.tmp, "es-socket-path"),
                                           os.path.join(self.tmp, "d.sock") + "\n")
        self.cleanups = []

    def tearDown(self):
        for stop in reversed(self.cleanups):
            stop()

    def daemon(self, *extra):
        d = Daemon(self.tmp, self.secret_file, extra)
        self.cleanups.append(d.stop)
        return d

    def streamer(self, **kw):
        s = Streamer(self.tmp, self.socket_path_file, self.secret_file, **kw)
        self.cleanups.append(s.stop)
        return s

    def seqs(self, records):
        return [r["record"]["seq"] for r in records if r.get("record", {}).get("type") == "test"]

    def test_records_arrive_in_order_after_the_auth_frame(self):
        daemon = self.daemon()
        streamer = self.streamer()
        daemon.wait("auths", 1)
        auth = [e for e in daemon.events() if e["event"] == "auth"][0]
        self.assertEqual(auth["payload_sha256"], hashlib.sha256(expected_auth(self.secret)).hexdigest())
        self.assertEqual(auth["capabilities"], CAPABILITIES)
        self.assertEqual(streamer.cmd("burst 2000 40"), "ok pushed 2000")
        streamer.cmd("push {\"type\":\"note\",\"text\":\"caf\u00e9 \U0001F600\"}")
        daemon.wait("records", 2001)
        records = daemon.records()
        self.assertEqual(self.seqs(records), list(range(2000)))
        self.assertEqual(records[-1]["record"], {"type": "note", "text": "caf\u00e9 \U0001F600"})
        self.assertEqual({r["conn"] for r in records}, {1})
        stats = streamer.stats()
        self.assertEqual(stats["reconnects"], 1)
        self.assertEqual([stats[k] for k in ("ring_dropped", "spool_refused", "spool_failed", "spool_discarded_bytes",
                                             "oversize_frames_dropped")], [0, 0, 0, 0, 0])

    def test_control_frames_and_protocol_errors(self):
        daemon = self.daemon()
        streamer = self.streamer()
        daemon.wait("auths", 1)
        sent = [daemon("send_control", body={"type": "noise_mutes", "mutes": []})["frame_hex"]]
        streamer.wait_stats(lambda s: s["control_frames"] >= 1, "the first control frame")
        # Each broken stream closes the connection; the next one starts with an empty reader.
        for n, breakage in enumerate(["send_zero_length", "send_oversize", "close_mid_frame"], start=1):
            self.assertTrue(daemon(breakage)["ok"], breakage)
            streamer.wait_stats(lambda s: s["disconnects"] >= n and s["reconnects"] >= n + 1,
                                "reconnection after " + breakage)
            daemon.wait("auths", n + 1)
            sent.append(daemon("send_control", body={"type": "v1_read_filter", "n": n})["frame_hex"])
            streamer.wait_stats(lambda s: s["control_frames"] >= n + 1, "a control frame after " + breakage)
        self.assertEqual(json.loads(streamer.cmd("controls")), sent)
        log = streamer.log_text()
        self.assertIn('control frame protocol error: badFrame("zero-length frame")', log)
        self.assertIn('control frame protocol error: badFrame("oversize frame")', log)
        self.assertEqual(log.count("Disconnected from Go daemon, buffering events"), 3)

    def test_daemon_down_spills_then_heartbeat_spool_ring(self):
        spool = os.path.join(self.tmp, "spool", "es-overflow.jsonl")
        streamer = self.streamer(spool=spool)
        streamer.cmd("heartbeat {\"type\":\"heartbeat\",\"n\":1}")
        self.assertEqual(streamer.cmd("burst 12000 10"), "ok pushed 12000")
        # The spill is several appends; read the file only once it has settled: every frame is in the
        # ring or whole in the file, and the file holds exactly the spool's depth.
        def spill_settled():
            s = streamer.stats()
            if not (s["ring"] < 10000 and s["spool_depth"] > 0):
                return None
            try:
                frames = spool_records(spool)
            except AssertionError:  # a record still being written
                return None
            if s["ring"] + len(frames) != 12000 or os.path.getsize(spool) != s["spool_depth"]:
                return None
            return s, frames
        stats, frames = wait_until(spill_settled, "the spill")
        spooled = [json.loads(f)["seq"] for f in frames]
        self.assertGreaterEqual(len(spooled), 2000)
        self.assertEqual(spooled, list(range(len(spooled))), "the oldest frames go to the spool")
        self.assertEqual(stats["ring"] + len(spooled), 12000)
        self.assertEqual(os.stat(spool).st_mode & 0o777, 0o600)
        # Only the latest heartbeat waits.
        streamer.cmd("heartbeat {\"type\":\"heartbeat\",\"n\":2}")

        daemon = self.daemon()
        daemon.wait("records", 12001)
        records = daemon.records()
        self.assertEqual(records[0]["record"], {"type": "heartbeat", "n": 2})
        self.assertEqual(self.seqs(records), list(range(12000)), "spool first, then the ring; nothing lost or twice")
        self.assertEqual(len(records), 12001)
        stats = streamer.wait_stats(lambda s: s["spool_depth"] == 0 and s["ring"] == 0, "the drain")
        self.assertEqual(os.path.getsize(spool), 0, "a fully delivered spool is cut to zero")
        self.assertEqual([stats[k] for k in ("ring_dropped", "spool_refused", "spool_failed")], [0, 0, 0])

    def test_stalled_daemon_is_given_up_and_nothing_is_lost(self):
        daemon = self.daemon()
        streamer = self.streamer(spool=os.path.join(self.tmp, "es-overflow.jsonl"), write_stall=0.5)
        daemon.wait("auths", 1)
        daemon("pause_reading")
        # Far more than the socket buffers hold.
        self.assertEqual(streamer.cmd("burst 300 32000"), "ok pushed 300")
        streamer.wait_stats(lambda s: s["disconnects"] >= 1, "the stall to be detected")
        self.assertIn("daemon accepted no bytes for 0.5s; treating the connection as dead", streamer.log_text())
        daemon("resume_reading")
        daemon.wait("records", 300)
        streamer.wait_stats(lambda s: s["ring"] == 0 and s["spool_depth"] == 0 and s["connected"], "the drain")
        records = sorted(daemon.records(), key=lambda r: (r["conn"], r["index"]))
        self.assertEqual(self.seqs(records), list(range(300)))
        stats = streamer.stats()
        self.assertEqual([stats[k] for k in ("ring_dropped", "spool_refused", "spool_failed")], [0, 0, 0])
        # The partly written frame was cut off on the wire; the daemon saw it only as a partial one.
        ends = [e for e in daemon.events() if e["event"] == "disconnected"]
        self.assertTrue(ends)

    def test_peer_of_another_user_gets_nothing(self):
        daemon = self.daemon()
        streamer = self.streamer(peer_uid=os.getuid() + 4242)
        counters = daemon.wait("disconnects", 1)
        self.assertEqual(counters["auths"], 0)
        self.assertEqual(counters["auth_rejected"], 0)
        self.assertEqual(counters["records"], 0)
        ends = [e for e in daemon.events() if e["event"] == "disconnected"]
        self.assertEqual(ends[0]["partial_bytes"], 0)
        self.assertIn("disconnecting without sending anything", streamer.log_text())
        self.assertFalse(streamer.stats()["connected"])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount namespace")
class ExtensionTest(unittest.TestCase):
    """The real executable, with its fixed paths on private overlays of /etc and /var/lib."""

    def setUp(self):
        self.tmp = temp_folder("vlk-ext-", self)
        self.secret_file = write_file(os.path.join(self.tmp, "secret"), "ext-secret\n")
        self.daemon = Daemon(self.tmp, self.secret_file)
        self.ext = None
        # The extension's endpoint-security clients need a kernel: the simulated one, idle.
        self.sim_dir = os.path.join(self.tmp, "sim")
        os.mkdir(self.sim_dir)
        self.kernel = SimKernel(SIM_KERNEL, os.path.join(self.sim_dir, "es.sock"))

    def tearDown(self):
        if self.ext is not None:
            self.ext.kill()
            self.ext.wait()
        self.kernel.stop()
        self.daemon.stop()

    def test_extension_starts_connects_and_runs_without_a_spool(self):
        overlay = os.path.join(self.tmp, "overlay")
        os.mkdir(overlay)
        script = """
set -e
mount -t tmpfs tmpfs "$OV"
mkdir -p "$OV/etc/u" "$OV/etc/w" "$OV/lib/u" "$OV/lib/w"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$OV/etc/u",workdir="$OV/etc/w" /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$OV/lib/u",workdir="$OV/lib/w" /var/lib
mount -t tmpfs tmpfs /run
mkdir -p /run/velko-sim
mount --bind "$SIM" /run/velko-sim
mkdir -p /etc/velko /var/lib/velko
printf '%s\\n' "$SOCK" > /etc/velko/es-socket-path
cp "$SECRET" /etc/velko/es-auth-secret
printf '%s\\n' /run/velko-sim/es.sock > /etc/velko/es-simulated-kernel
# Something that is not a regular file where the spool belongs: the extension runs without one.
mkdir /var/lib/velko/es-overflow.jsonl
exec "$EXT"
"""
        env = dict(os.environ, OV=overlay, SOCK=self.daemon.socket, SECRET=self.secret_file, EXT=EXTENSION,
                   SIM=self.sim_dir)
        err_path = os.path.join(self.tmp, "ext.err")
        with open(err_path, "w") as err:
            self.ext = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                        env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.daemon.wait("auths", 1)
        auth = [e for e in self.daemon.events() if e["event"] == "auth"][0]
        self.assertEqual(auth["payload_sha256"], hashlib.sha256(expected_auth("ext-secret")).hexdigest())

        def lines():
            with open(err_path) as f:
                return [line.split(": ", 1)[1].rstrip("\n") for line in f if ": " in line]
        wanted = [
            "VelkoEndpointExtension starting",
            "OverflowSpool unavailable at /var/lib/velko/es-overflow.jsonl: notARegularFile",
            "OverflowSpool disabled \u2014 events the daemon cannot take will be dropped (counted)",
            "ES extension running \u2014 Scout + Recorder active, Warden idle (no policy)",
        ]
        got = wait_until(lambda: (lambda l: l if all(w in l for w in wanted) else None)(lines()),
                         "the start-up lines")
        self.assertEqual([w for w in got if w in wanted], wanted, "start-up lines in order")
        self.assertIn("Connected and authenticated to Go daemon", got)
        self.assertIsNone(self.ext.poll(), "the extension keeps running")
        self.assertFalse(os.path.exists("/etc/velko"), "the host's /etc is untouched")


if __name__ == "__main__":
    sys.exit(unittest_main())
