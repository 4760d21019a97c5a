#!/usr/bin/env python3
"""End to end: the real VelkoNetworkExtension against the stand-in daemon.

Runs (as root) in a private mount namespace with tmpfs over /etc/velko, /var/lib/velko and
/var/log/velko, so the executable keeps its fixed paths and the host's files stay untouched.
The simulated system presents real loopback TCP connections (curl, openssl) as flows; the
stand-in daemon takes the event socket and the relay port 9091, behind which an `openssl s_server`
answers. Checks: a claimed API host is intercepted, attributed to curl's process, relayed with the
right handshake and completes TLS; a browser-chat host is observed; a relay that fails gives
"relay_timeout" and a closed relay port "daemon_down"; the filter reports flow/sni/ip_only
records, skips loopback and the daemon's own traffic, keeps to 2048 pending sends; both
heartbeats arrive with their keys on their (compressed) schedule.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "standin-daemon"))
from velko_standin import private_ns  # noqa: E402

SKIP = 77
TIME_SCALE = 0.05  # 2 s -> 0.1 s, 10 s -> 0.5 s

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=30.0, step=0.02):
    """Waits for a condition that real processes bring about, with a generous deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Daemon:
    def __init__(self, standin, scratch, relay_target):
        self.log = os.path.join(scratch, "daemon.jsonl")
        self.control_path = os.path.join(scratch, "control.sock")
        self.proc = subprocess.Popen([sys.executable, standin, "--socket", "/var/lib/velko/es-events.sock",
                                      "--secret-file", "/etc/velko/es-auth-secret", "--control", self.control_path,
                                      "--log", self.log, "--relay-port", "9091",
                                      "--relay-target", relay_target])
        wait_until(lambda: os.path.exists(self.control_path) and any(
            e.get("event") == "relay_listening" for e in self.events()))

    def events(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def records(self, type_=None):
        out = []
        for e in self.events():
            if e.get("event") == "record":
                rec = e.get("record") if isinstance(e.get("record"), dict) else None
                if rec is None and "payload" in e:
                    try:
                        rec = json.loads(e["payload"])
                    except ValueError:
                        rec = None
                if rec is not None and (type_ is None or rec.get("type") == type_):
                    out.append((e, rec))
        return out

    def control(self, cmd, **kw):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control_path)
            s.sendall((json.dumps(dict(cmd=cmd, **kw)) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data or b"{}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def curl(host, port, path="/"):
    p = subprocess.Popen(["curl", "-sk", "--max-time", "20", "--resolve", f"{host}:{port}:127.0.0.1",
                          f"https://{host}:{port}{path}", "-o", "-", "-w", "\n%{http_code}"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=30)
    return p.pid, p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def sent_at(record):
    """Seconds since the epoch of a heartbeat's "timestamp" (ISO 8601 UTC with milliseconds)."""
    return datetime.datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def start_time_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--extension", required=True)
    ap.add_argument("--standin", required=True)
    ap.add_argument("--fixtures", required=True)
    args = ap.parse_args()
    private_ns.enter(SKIP)
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} missing")
            return SKIP

    scratch = tempfile.mkdtemp(prefix="velko-e2e-net-")
    procs = []
    try:
        private_ns.mount_private_dirs(scratch)
        with open("/etc/velko/es-auth-secret", "w") as f:
            f.write("e2e-secret\n")

        key, cert = os.path.join(scratch, "k.pem"), os.path.join(scratch, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=api.anthropic.com"],
                       check=True, capture_output=True)
        tls_port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", str(tls_port), "-key", key, "-cert", cert,
                                   "-www", "-quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.append(server)
        wait_until(lambda: subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}"],
                                          input=b"", capture_output=True).returncode == 0)

        daemon = Daemon(args.standin, scratch, f"127.0.0.1:{tls_port}")
        with open("/etc/velko/daemon.pid", "w") as f:
            f.write(f"{daemon.proc.pid}\n")

        api_port, chat_port, anon_port = free_port(), free_port(), free_port()
        with open(os.path.join(args.fixtures, "openssl_tls13_nosni.bin"), "rb") as f:
            nosni_hex = f.read().hex()
        ready = os.path.join(scratch, "ready")
        batch_trigger = os.path.join(scratch, "batch")
        sim = {
            "time_scale": TIME_SCALE,
            "ready_file": ready,
            "listeners": [
                {"port": api_port, "remote_host": "api.anthropic.com", "remote_ip": "203.0.113.10",
                 "remote_port": 443, "name_known": True, "direct": f"127.0.0.1:{tls_port}"},
                {"port": chat_port, "remote_host": "claude.ai", "remote_ip": "203.0.113.11",
                 "remote_port": 443, "name_known": True, "direct": f"127.0.0.1:{tls_port}"},
                {"port": anon_port, "remote_host": "", "remote_ip": "198.51.100.20",
                 "remote_port": 443, "name_known": False, "direct": f"127.0.0.1:{tls_port}"},
            ],
            "flows": [
                {"remote_ip": "127.0.0.1", "remote_port": 443, "remote_hostname": "loop.example", "pid": 4001},
                {"remote_ip": "198.51.100.30", "remote_port": 443, "remote_hostname": "own.example",
                 "pid": daemon.proc.pid},
                {"remote_ip": "198.51.100.31", "remote_port": 53, "socket_type": "datagram", "pid": 4002},
                {"remote_ip": "198.51.100.32", "remote_port": 80, "pid": 4003},
                {"remote_ip": "198.51.100.33", "remote_port": 443, "pid": 4004, "outbound_hex": nosni_hex},
                {"remote_ip": "198.51.100.34", "remote_port": 443, "remote_hostname": "named.example", "pid": 4005},
            ],
            "batches": [
                {"trigger_file": batch_trigger, "flows": [
                    {"remote_ip": "198.51.100.40", "remote_port": 443, "remote_hostname": "burst.example",
                     "pid": 4006, "repeat": 6000}]},
            ],
        }
        sim_path = os.path.join(scratch, "sim.json")
        with open(sim_path, "w") as f:
            json.dump(sim, f)

        ext_err = open(os.path.join(scratch, "extension.stderr"), "w")
        started = time.monotonic()
        ext = subprocess.Popen([args.extension], env=dict(os.environ, VELKO_NE_SIMULATION=sim_path),
                               stdout=ext_err, stderr=ext_err)
        procs.append(ext)
        check(bool(wait_until(lambda: os.path.exists(ready))), "the extension started its providers")

        # The extension connects at its first send and keeps no queue while it is not connected:
        # start the flows only once it is (its heartbeats retry the connection until then).
        check(bool(wait_until(lambda: any(e.get("event") == "auth" and e.get("ok") for e in daemon.events()))),
              "the extension authenticated on the event socket")

        # 1. A claimed API host: intercepted, attributed to curl, relayed, TLS completes behind it.
        pid, rc, out, err = curl("api.anthropic.com", api_port)
        check(rc == 0 and out.strip().endswith("200"), f"curl through the proxy completed TLS (rc={rc} {err.strip()})")
        relays = wait_until(lambda: [e for e in daemon.events() if e.get("event") == "relay"])
        check(len(relays) == 1, "one relay connection reached the daemon")
        if relays:
            hs = relays[0].get("handshake", {})
            check(relays[0].get("keys") == ["host", "pid", "pid_version", "port", "type"],
                  f"handshake keys sorted: {relays[0].get('keys')}")
            check(hs.get("host") == "api.anthropic.com" and hs.get("port") == 443 and hs.get("type") == "relay",
                  f"handshake names the flow: {relays[0].get('raw')}")
            check(hs.get("pid") == pid, f"handshake pid {hs.get('pid')} is curl's pid {pid}")
            check(relays[0]["declared_length"] == len(relays[0]["raw"].encode()), "handshake length prefix")
        api = wait_until(lambda: [r for _, r in daemon.records("ne_flow") if r.get("kind") == "api"])
        check(len(api) == 1 and api[0]["pid"] == pid and api[0]["provider"] == "anthropic"
              and api[0]["remote_host"] == "api.anthropic.com", f"ne_flow api record: {api}")
        flow_recs = [r for _, r in daemon.records("ne_filter_flow") if r.get("remote_host") == "api.anthropic.com"]
        check(len(flow_recs) == 1 and flow_recs[0]["source"] == "flow" and flow_recs[0]["pid"] == pid,
              f"the filter reported the proxied flow with source flow: {flow_recs}")

        # 2. A browser-chat host: observed, left to the system (connects directly).
        cpid, rc, out, _ = curl("claude.ai", chat_port)
        check(rc == 0 and out.strip().endswith("200"), "browser-chat flow completed directly")
        chat = wait_until(lambda: [r for _, r in daemon.records("ne_flow") if r.get("kind") == "browser_chat"])
        check(len(chat) == 1 and chat[0]["pid"] == cpid and chat[0]["provider"] == "anthropic",
              f"ne_flow browser_chat record: {chat}")

        # 3. A flow without a host name to port 443: the filter peeks and finds the server name.
        spid, rc, out, _ = curl("peek.example", anon_port)
        check(rc == 0 and out.strip().endswith("200"), "peeked flow completed unchanged")
        sni = wait_until(lambda: [r for _, r in daemon.records("ne_filter_flow") if r.get("source") == "sni"])
        check(len(sni) == 1 and sni[0]["remote_host"] == "peek.example" and sni[0]["remote_ip"] == "198.51.100.20"
              and sni[0]["pid"] == spid, f"sni record: {sni}")

        # 4. Scripted filter flows: ip_only, flow; loopback and the daemon's own traffic skipped.
        recs = [r for _, r in daemon.records("ne_filter_flow")]
        ip_only = [r for r in recs if r["source"] == "ip_only"]
        check(len(ip_only) == 1 and ip_only[0]["remote_host"] == ip_only[0]["remote_ip"] == "198.51.100.33",
              f"ip_only record repeats the address: {ip_only}")
        check(any(r["remote_host"] == "named.example" and r["source"] == "flow" for r in recs), "named flow reported")
        check(not any(r["remote_host"] in ("loop.example", "own.example") for r in recs),
              "loopback and the daemon's own flows are not reported")

        # 5. The relay listener goes away: the next API flow is taken while the reachability answer
        #    is cached (at most 2 s old) and its relay fails (relay_timeout), or, once the cache has
        #    aged, left alone (daemon_down); the one after is left alone in either case, because a
        #    failed relay makes the cache stale. Which of the two the first one meets depends on
        #    how long the steps above took; the unit tests hold the clock for the exact sequence.
        daemon.control("relay_stop")
        curl("api.anthropic.com", api_port)
        curl("api.anthropic.com", api_port)
        kinds = wait_until(lambda: [r["kind"] for _, r in daemon.records("ne_flow")
                                    if r["kind"] in ("relay_timeout", "daemon_down")])
        kinds = wait_until(lambda: [r["kind"] for _, r in daemon.records("ne_flow")
                                    if r["kind"] in ("relay_timeout", "daemon_down")] if len(kinds) < 2 else kinds)
        check(kinds in (["relay_timeout", "daemon_down"], ["daemon_down", "daemon_down"]),
              f"relay_timeout or daemon_down, then daemon_down: {kinds}")
        daemon.control("relay_start")
        after_relays = time.monotonic()

        # 6. Heartbeats: first after 2 s (scaled), then every 10 s (scaled), with their keys.
        def beats_since(type_):
            return [r for e, r in daemon.records(type_) if e.get("t", 0) > after_relays]
        beats = wait_until(lambda: len(beats_since("ne_heartbeat")) >= 2 and len(beats_since("ne_filter_heartbeat")) >= 2)
        check(bool(beats), "both heartbeats arrive repeatedly")
        proxy_keys = {"v", "type", "timestamp", "extension_pid", "flows_started", "flows_intercepted", "flows_observed",
                      "flows_completed", "active_flows", "uptime_seconds", "flows_nil_token_recovered",
                      "flows_nil_token_dropped"}
        filter_keys = {"v", "type", "timestamp", "extension_pid", "uptime_seconds", "flows_seen", "flows_emitted",
                       "flows_ip_only", "flows_dropped", "emit_queue_depth", "heartbeats_dropped", "give_ups",
                       "declined"}
        for type_, keys, first_delay, interval in (("ne_heartbeat", proxy_keys, 2.0, 10.0),
                                                   ("ne_filter_heartbeat", filter_keys, 2.0, 10.0)):
            hb = daemon.records(type_)
            check(all(set(r.keys()) == keys for _, r in hb), f"{type_} carries exactly its keys")
            check(all(r["extension_pid"] == ext.pid for _, r in hb), f"{type_} names the extension's pid")
            # A timer never fires early: lower bounds only.
            stamps = [e["t"] for e, _ in hb if "t" in e]
            if stamps:
                # Both clocks are the system's monotonic clock; the extension started after `started`.
                check(stamps[0] - started >= first_delay * TIME_SCALE,
                      f"{type_} first {stamps[0] - started:.3f}s after the extension started")
            # Spacing from the times the extension stamped on them: when the daemon read each one
            # depends on how busy the machine was, and a late read shortens the next gap.
            sent = [sent_at(r) for _, r in hb]
            if len(sent) >= 2:
                gaps = [b - a for a, b in zip(sent, sent[1:])]
                check(min(gaps) >= interval * TIME_SCALE * 0.8, f"{type_} spacing {min(gaps):.3f}s")
        last_filter = beats_since("ne_filter_heartbeat")[-1]
        declined = last_filter["declined"]
        check(declined.get("loopback", 0) >= 1 and declined.get("self_traffic", 0) >= 1
              and declined.get("not_stream", 0) >= 1 and declined.get("not_tls_port", 0) >= 1,
              f"filter heartbeat counts its declines: {declined}")
        check(last_filter["give_ups"].get("sni_undetermined", 0) == 1, f"give_ups: {last_filter['give_ups']}")
        last_proxy = beats_since("ne_heartbeat")[-1]
        check(last_proxy["flows_intercepted"] >= 1 + kinds.count("relay_timeout")
              and last_proxy["flows_observed"] == 1 and last_proxy["active_flows"] == 0,
              f"proxy heartbeat counters: {last_proxy}")

        # 7. A stalled daemon and a burst of flows: at most 2048 sends wait, the rest are counted.
        #    (How many reach the bound depends on the machine's speed; the exact bound at 2048 is
        #    shown by the filter's unit test, which holds the emit queue.)
        daemon.control("pause_reading")
        open(batch_trigger, "w").close()
        wait_until(lambda: "batch ran" in open(ext_err.name).read() or
                   "Emit queue full (2048 pending)" in open(ext_err.name).read(), timeout=60)
        daemon.control("resume_reading")
        wait_until(lambda: any(r["flows_seen"] >= 6000 + 9 and r["emit_queue_depth"] == 0
                               for _, r in daemon.records("ne_filter_heartbeat")), timeout=60)
        hbs = [r for _, r in daemon.records("ne_filter_heartbeat")]
        check(max(r["emit_queue_depth"] for r in hbs) <= 2048, "emit queue depth never above 2048")
        last = hbs[-1]
        check(last["flows_dropped"] >= 1, f"dropped sends counted: {last['flows_dropped']}")
        burst = [r for _, r in daemon.records("ne_filter_flow") if r["remote_host"] == "burst.example"]
        check(len(burst) + last["flows_dropped"] == 6000,
              f"every burst record was either delivered ({len(burst)}) or counted as dropped ({last['flows_dropped']})")
        full = "Emit queue full (2048 pending)" in open(ext_err.name).read()
        print(f"note: the emit queue {'reached' if full else 'did not reach'} its 2048 bound in this run")

        with open("/var/log/velko/ne-diag.log") as f:
            diag = f.read()
        check(" [NE] startProxy called\n" in diag and " [NE] tunnel settings applied, NE ready\n" in diag
              and " [NE] ContentFilterProvider.startFilter called\n" in diag, "diagnostic log milestones")
        daemon.stop()
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if FAILURES:
            # What the extension logged tells why a check failed on a machine we cannot see.
            try:
                with open(os.path.join(scratch, "extension.stderr"), errors="replace") as f:
                    print("extension log (last 60 lines):\n" + "".join(f.readlines()[-60:]), flush=True)
            except OSError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
