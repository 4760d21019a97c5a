#!/usr/bin/env python3
"""End to end: the real VelkoAgent's shell against the stand-in daemon.

Runs (as root) in private mount and network namespaces: tmpfs over /etc/velko, /var/lib/velko and
/var/log/velko (the simulated operating system keeps its state under
/var/lib/velko/simulated-os), a temporary HOME, and a loopback of its own so the daemon's fixed
health port 8080 clashes with nothing. Checks: the poller reads the daemon's documents and the status item shows their health; a health
answer slower than the 4 s time-out counts as a failed poll; killing the daemon turns the health
to down after the third failed poll, and its return brings it back; start-up saves and starts the
transparent proxy and the content filter in the simulated preferences and installs both system
extensions; a disable in the control file takes both configurations down and an enable brings
them back, while deleting the file changes nothing; with two sessions' proxy configurations
saved, the teardown sentinel makes the running application remove both and the filter and only
then clear the sentinel; "VelkoAgent --deactivate-extensions" in a second process removes every
configuration (two proxies among them), prints its lines, clears the sentinel and exits 0, and
exits 1 when a deactivation fails.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velko_e2e import (CONTROL, NE_STATE, SYSEXT_STATE, GrowingLog as Log, filter_config, poll_until,  # noqa: E402
                       proxies, read_state, write_control, write_state)
from velko_standin import private_ns  # noqa: E402

ES = "com.velko.security.extension"
NE = "com.velko.security.ne-extension"
TEARDOWN = "/etc/velko/ne-teardown"
FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def wait_until(pred, timeout=60.0, step=0.05):
    """Waits for a condition that real processes bring about, with a generous deadline."""
    return poll_until(pred, timeout, step)


class Daemon:
    def __init__(self, standin, scratch):
        self.standin = standin
        self.scratch = scratch
        self.proc = None

    def start(self):
        log = open(os.path.join(self.scratch, "daemon.jsonl"), "a")
        self.proc = subprocess.Popen(
            [sys.executable, self.standin, "--socket", os.path.join(self.scratch, "events.sock"),
             "--allow-unauthenticated", "--health-port", "8080",
             "--health-control", os.path.join(self.scratch, "health.sock")],
            stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: os.path.exists(os.path.join(self.scratch, "health.sock")), 30)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        os.unlink(os.path.join(self.scratch, "health.sock"))

    def command(self, obj):
        import socket
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.scratch, "health.sock"))
            s.sendall(json.dumps(obj).encode() + b"\n")
            return json.loads(s.makefile().readline())


def deactivate(agent, env):
    r = subprocess.run([agent, "--deactivate-extensions"], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.splitlines(), r.stderr


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--standin", required=True)
    args = p.parse_args()
    private_ns.enter(net=True)
    scratch = tempfile.mkdtemp(prefix="velko-e2e-agent-")
    private_ns.mount_private_dirs(scratch)
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=scratch,
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("http_proxy", None)

    daemon = Daemon(args.standin, scratch)
    daemon.start()
    log = Log(os.path.join(scratch, "agent.log"))
    agent = subprocess.Popen([args.agent], env=env, stdout=subprocess.DEVNULL, stderr=open(log.path, "w"))
    try:
        run(args, env, daemon, agent, log)
    finally:
        agent.terminate()
        try:
            agent.wait(10)
        except subprocess.TimeoutExpired:
            agent.kill()
        if daemon.proc and daemon.proc.poll() is None:
            daemon.proc.kill()
    if FAILURES:
        print("--- agent log ---\n" + log.text()[-6000:])
        for name in ("proxy-activator.log", "filter-activator.log"):
            path = os.path.join(home, "Library", "Logs", "Velko", name)
            if os.path.exists(path):
                print("--- %s ---\n%s" % (name, open(path, errors="replace").read()[-4000:]))
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


def run(args, env, daemon, agent, log):
    check(log.wait("StatusPoller starting (interval=5s)"), "the poller starts at launch")
    check(log.wait("Status item: health=protected"), "the daemon's documents give 'protected'")

    # Start-up: both configurations saved and enabled, the tunnel started, both extensions installed.
    check(wait_until(lambda: [x for x in proxies() if x.get("enabled") and x.get("status") == 3]),
          "the transparent proxy is saved, enabled and connected")
    saved = proxies()[0] if proxies() else {}
    check(saved.get("protocol") == {"providerBundleIdentifier": NE, "serverAddress": "127.0.0.1"}
          and saved.get("localizedDescription") == "Velko AI Agent Monitor", "the proxy configuration's values")
    check(wait_until(lambda: (filter_config() or {}).get("enabled")), "the content filter is saved and enabled")
    check((filter_config() or {}).get("provider") == {"filterSockets": True, "filterPackets": False,
                                                     "organization": "Velko"}, "the filter configuration's values")
    check(wait_until(lambda: set(read_state(SYSEXT_STATE).get("installed", {})) == {ES, NE}),
          "both system extensions are installed")
    check(log.wait("[VelkoAgent] Both extensions activated"), "both activation requests finished")
    diag = os.path.join(env["HOME"], "Library", "Logs", "Velko", "proxy-activator.log")
    check(wait_until(lambda: os.path.exists(diag) and "startTunnel OK" in open(diag).read()),
          "the proxy's diagnostic file in the user's home")

    # A health answer slower than the session's 4 s time-out is a failed poll.
    mark = log.mark()
    daemon.command({"cmd": "health_script", "path": "/health", "answers": [{"delay": 6.0, "status": 200, "body": "{}"}]})
    check(log.wait("Poll failed (1 consecutive): Daemon unreachable on :8080", mark, 60),
          "a health answer past the 4 s time-out counts as one failure")
    daemon.command({"cmd": "health_script", "path": "/health",
                    "answers": [{"status": 200, "body": "{\"version\": 7, \"capture\": []}"},
                                {"status": 200, "json": {"version": "2.4.0-standin"}}]})
    check(wait_until(lambda: daemon.command({"cmd": "health_requests"})["requests"].get("/health", 0) >= 5, 60),
          "the poller keeps polling after the failure")

    # Killing the daemon: down after the third failed poll; its return brings health back.
    mark = log.mark()
    daemon.kill()
    check(log.wait("Status item: health=down", mark, 120), "health turns down while the daemon is gone")
    after = log.since(mark)
    third = after.find("Poll failed (3 consecutive)")
    degraded = after.find("Status item: health=degraded")
    down = after.find("Status item: health=down")
    check(0 <= after.find("Poll failed (2 consecutive)") < degraded < third < down,
          "degraded from the second failed poll, down only from the third")
    mark = log.mark()
    daemon.start()
    check(log.wait("Status item: health=protected", mark, 60), "the daemon's return brings the health back")

    # The control file: disable takes both configurations down, enable brings them back.
    mark = log.mark()
    write_control("disable")
    check(log.wait("Received 'disable' command — deactivating NE proxy and content filter", mark),
          "the watcher reads the disable")
    check(wait_until(lambda: proxies() and not proxies()[0].get("enabled") and proxies()[0].get("status") == 1),
          "the disable takes the proxy configuration down")
    check(wait_until(lambda: filter_config() and not filter_config().get("enabled")), "and the content filter")
    write_control("enable")
    check(wait_until(lambda: proxies() and proxies()[0].get("enabled") and proxies()[0].get("status") == 3),
          "an enable re-activates the proxy configuration")
    check(wait_until(lambda: (filter_config() or {}).get("enabled")), "and the content filter")
    mark = log.mark()
    os.unlink(CONTROL)
    check(log.wait("Control file not found at /etc/velko/ne-control — will retry", mark),
          "deleting the control file re-arms the watch and retries")
    check(proxies() and proxies()[0].get("enabled"), "deleting the file leaves the configurations as they were")

    # Teardown with two sessions' proxy configurations saved: a second session of the application
    # (another user at this machine) saved one of its own beside this one's. The running session
    # sees the uninstaller's sentinel and removes them all, and only then clears the sentinel.
    state = read_state(NE_STATE)
    state["proxies"].append(session_proxy("E2E-SECOND-SESSION"))
    write_state(NE_STATE, state)
    check(len(proxies()) == 2, "two sessions' proxy configurations are saved")
    mark = log.mark()
    open(TEARDOWN, "w").close()
    check(log.wait("Teardown sentinel appeared — removing NE configurations", mark), "the watcher sees the sentinel")
    check(wait_until(lambda: not os.path.exists(TEARDOWN)), "the running session clears the sentinel")
    check(proxies() == [] and filter_config() is None,
          "only once every saved proxy configuration and the filter are gone (proxies %r, filter %r)"
          % (proxies(), filter_config()))

    # The uninstall mode in a second process, over two sessions' proxy configurations and the
    # content filter again.
    state = read_state(NE_STATE)
    state["proxies"] = [session_proxy("E2E-FIRST-SESSION"), session_proxy("E2E-SECOND-SESSION")]
    state["filter"] = {"enabled": True, "localizedDescription": "Velko AI Agent Monitor",
                       "provider": {"filterSockets": True, "filterPackets": False, "organization": "Velko"}}
    write_state(NE_STATE, state)
    open(TEARDOWN, "w").close()
    code, lines, err = deactivate(args.agent, env)
    check(code == 0, "--deactivate-extensions exits 0 (got %d)" % code)
    check(lines == ["deactivate %s deactivated" % NE, "deactivate %s deactivated" % ES],
          "its result lines, network extension first: %r" % lines)
    check("ne_config filter removed" in err and "ne_config proxy removed" in err, "its progress lines")
    check(proxies() == [] and filter_config() is None,
          "every saved proxy configuration is gone from the simulated preferences (proxies %r, filter %r)"
          % (proxies(), filter_config()))
    check(not os.path.exists(TEARDOWN), "the uninstall mode clears the sentinel once nothing is left")
    check(read_state(SYSEXT_STATE).get("installed") == {}, "both extensions are deactivated")

    state = read_state(SYSEXT_STATE)
    state["installed"] = {ES: {"bundleVersion": "1", "bundleShortVersion": "1.0"},
                          NE: {"bundleVersion": "1", "bundleShortVersion": "1.0"}}
    state.setdefault("script", {})["deactivate"] = {ES: {"result": "failed", "domain": "OSSystemExtensionErrorDomain",
                                                         "code": 9, "description": "validation\n  failed"}}
    write_state(SYSEXT_STATE, state)
    code, lines, err = deactivate(args.agent, env)
    check(code == 1, "a failed deactivation makes the exit status 1 (got %d)" % code)
    check(lines == ["deactivate %s deactivated" % NE,
                    "deactivate %s failed: OSSystemExtensionErrorDomain/9 validation failed" % ES],
          "the failure's single line: %r" % lines)
    teardown_over_a_damaged_state(args, env)
    check(agent.poll() is None, "the application kept running throughout")


def session_proxy(ident):
    """A proxy configuration as a session of the application saves it, its tunnel running."""
    return {"id": ident, "enabled": True, "status": 3, "localizedDescription": "Velko AI Agent Monitor",
            "protocol": {"providerBundleIdentifier": NE, "serverAddress": "127.0.0.1"}}


def teardown_over_a_damaged_state(args, env):
    """The uninstall mode over a state file of the simulated preferences that cannot be read: no
    configuration counts as removed, the sentinel stays, the exit status follows the extensions."""
    def torn(path):
        whole = open(path, "rb").read()
        open(path, "wb").write(whole[:len(whole) // 2])

    def corrupted(path):
        open(path, "wb").write(b"\x01\x02 {{{")

    def unreadable(path):
        os.unlink(path)
        os.mkdir(path)

    for damage in (torn, corrupted, unreadable):
        write_state(SYSEXT_STATE, {"installed": {ES: {"bundleVersion": "1", "bundleShortVersion": "1.0"},
                                                 NE: {"bundleVersion": "1", "bundleShortVersion": "1.0"}}})
        write_state(NE_STATE, {"proxies": [{"id": "E2E1", "enabled": True, "status": 1, "localizedDescription": "x",
                                            "protocol": {"providerBundleIdentifier": NE,
                                                         "serverAddress": "127.0.0.1"}}],
                               "filter": {"enabled": True, "localizedDescription": "x",
                                          "provider": {"filterSockets": True, "filterPackets": False,
                                                       "organization": "Velko"}}})
        damage(NE_STATE)
        before = "<directory>" if os.path.isdir(NE_STATE) else open(NE_STATE, "rb").read()
        open(TEARDOWN, "w").close()
        code, lines, err = deactivate(args.agent, env)
        name = damage.__name__
        check("ne_config filter left" in err and "ne_config proxy left" in err,
              "%s state file: both configurations reported left (%r)" % (name, err[-400:]))
        check(os.path.exists(TEARDOWN), "%s state file: the teardown sentinel stays" % name)
        check(code == 0, "%s state file: the exit status follows the extensions alone (got %d)" % (name, code))
        after = "<directory>" if os.path.isdir(NE_STATE) else open(NE_STATE, "rb").read()
        check(after == before, "%s state file: left as it was" % name)
        if os.path.isdir(NE_STATE):
            os.rmdir(NE_STATE)
        os.unlink(TEARDOWN)


if __name__ == "__main__":
    sys.exit(main())
