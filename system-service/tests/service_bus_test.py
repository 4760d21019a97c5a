#!/usr/bin/env python3
"""VelkoSystemService on a real dbus-daemon of the test's own, with a stand-in for polkit's
authority on that bus: callers that are not root are refused for every change (reading is
"yes"), so nothing they ask for reaches the store; a caller that leaves while it is being
authorised gets nothing done even when the authority then says yes."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# The stand-in authority: reads are granted, changes refused, except the action named in the
# file `grant` (granted after `delay` seconds, so that a test can leave before it is answered).
AUTHORITY = textwrap.dedent("""
    import os, sys, time
    import dbus, dbus.service, dbus.mainloop.glib
    from gi.repository import GLib
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    grant_file = sys.argv[1]
    log = open(sys.argv[2], "a", buffering=1)
    class Authority(dbus.service.Object):
        @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})sa{ss}us",
                             out_signature="(bba{ss})", async_callbacks=("reply", "error"))
        def CheckAuthorization(self, subject, action, details, flags, cancel, reply, error):
            log.write(f"{action} {subject[1]['name']} {int(flags)}\\n")
            granted = ""
            if os.path.exists(grant_file):
                granted = open(grant_file).read().split()
            if action == "com.velko.security.network-configuration.read":
                return reply((True, False, {}))
            if granted and action == granted[0]:
                # Answered later, without holding up the other checks.
                GLib.timeout_add(int(float(granted[1]) * 1000), lambda: reply((True, False, {})) and False)
                return
            reply((False, True, {}))
    name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
    Authority(bus, "/org/freedesktop/PolicyKit1/Authority")
    open(sys.argv[3], "w").close()
    GLib.MainLoop().run()
""")

# One call of the service as another user; prints "ok <domain> <code> <payload>" or the bus error.
CALLER = textwrap.dedent("""
    import os, sys, time, dbus, dbus.lowlevel
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    proxy = bus.get_object("com.velko.security.SystemService", "/com/velko/security/SystemService")
    method = proxy.get_dbus_method(sys.argv[1], "com.velko.security.SystemService1")
    if len(sys.argv) > 3 and sys.argv[3] == "leave":
        message = dbus.lowlevel.MethodCallMessage("com.velko.security.SystemService",
                                                  "/com/velko/security/SystemService",
                                                  "com.velko.security.SystemService1", sys.argv[1])
        message.append(sys.argv[2], signature="s")
        bus.send_message(message)
        bus.flush()
        time.sleep(0.5)  # long enough for the service to ask polkit, which answers only later
        os._exit(0)
    try:
        d, c, t, p = method(sys.argv[2], timeout=30)
        print("ok", d, int(c), t, p)
    except dbus.exceptions.DBusException as e:
        print(e.get_dbus_name(), e.get_dbus_message())
""")

NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
FILTER_ON = ('{"localizedDescription":"Velko","enabled":true,'
             '"provider":{"filterSockets":true,"filterPackets":false,"organization":"Velko"}}')
PROXY_ON = ('{"localizedDescription":"Velko","enabled":true,"protocol":'
            '{"providerBundleIdentifier":"com.velko.security.ne-extension","serverAddress":"127.0.0.1"}}')

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (callers run as another user)")
        return 0
    scratch = tempfile.mkdtemp(prefix="velko-service-bus-")
    os.chmod(scratch, 0o755)
    procs = []
    try:
        socket = os.path.join(scratch, "bus")
        with open(os.path.join(scratch, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        procs.append(subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(scratch, "bus.conf")]))
        wait_for(socket)
        os.chmod(socket, 0o777)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + socket)
        grant, log, ready = (os.path.join(scratch, n) for n in ("grant", "authority.log", "authority.ready"))
        procs.append(subprocess.Popen(["/usr/bin/python3", "-c", AUTHORITY, grant, log, ready], env=env))
        wait_for(ready)
        # The service keeps its store in a tmpfs of its own: it runs in a private mount namespace
        # with tmpfs over /var/lib.
        procs.append(subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /var/lib && exec \"$0\"", args.service],
            env=env))
        service_root = f"/proc/{procs[-1].pid}/root"

        def call(method, argument="", user=NOBODY, leave=False):
            cmd = user + ["/usr/bin/python3", "-c", CALLER, method, argument] + (["leave"] if leave else [])
            r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
            return r.stdout.strip()

        deadline = time.monotonic() + 20
        while not call("LoadFilter").startswith("ok"):
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not come up")
            time.sleep(0.2)
        store = service_root + "/var/lib/velko/network-configurations/configurations.json"

        # Root saves both (root needs no prompt).
        root_filter = call("SaveFilter", FILTER_ON, user=[])
        check(root_filter.startswith("ok  0"), f"root saves the filter without a prompt: {root_filter}")
        saved = call("SaveProxy", PROXY_ON, user=[])
        check(saved.startswith("ok  0"), f"root saves a proxy: {saved}")
        proxy_id = saved.split('"id":"')[1].split('"')[0] if '"id":"' in saved else ""
        check(call("StartTunnel", proxy_id, user=[]).startswith("ok  0"), "root starts the tunnel")
        before = open(store).read()
        st = os.stat(store)
        check(st.st_uid == 0 and (st.st_mode & 0o077) == 0, "the store is root's alone")

        # Another user is refused for everything that changes the units or the store.
        off_filter = FILTER_ON.replace('"enabled":true', '"enabled":false')
        refused = {
            "DeactivateExtension": "com.velko.security.extension",
            "ActivateExtension": '{"identifier":"com.velko.security.extension","bundleVersion":"1",'
                                 '"bundleShortVersion":"1.0","replace":false}',
            "RemoveFilter": "",
            "RemoveProxy": proxy_id,
            "StopTunnel": proxy_id,
            "SaveFilter": off_filter,
            "SaveProxy": PROXY_ON,
        }
        for method, argument in refused.items():
            answer = call(method, argument)
            check(answer.startswith("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
                  f"{method} as another user needs an administrator: {answer[:90]}")
        check(open(store).read() == before, "nothing another user asked for changed the store")
        # Reading is anyone's.
        check(proxy_id in call("LoadProxies"), "another user reads the configurations")

        # A caller that leaves while being authorised: the grant comes, nothing is done.
        with open(grant, "w") as f:
            f.write("com.velko.security.network-configuration.remove 2")
        asked = open(log).read().count("network-configuration.remove")
        call("RemoveFilter", "", leave=True)
        time.sleep(4)
        check(open(log).read().count("network-configuration.remove") == asked + 1,
              "the leaving caller's call was authorised")
        check(open(store).read() == before, "a caller that left before it was answered changed nothing")
        # The same call by one who stays is done.
        with open(grant, "w") as f:
            f.write("com.velko.security.network-configuration.remove 0")
        answer = call("RemoveFilter", "")
        check(answer.startswith("ok  0"), f"an authorised caller removes the filter: {answer}")

        # An invalid configuration: refused with a clear error, the stored one unchanged.
        with open(grant, "w") as f:
            f.write("com.velko.security.network-configuration.save 0")
        before = open(store).read()
        asked_saves = open(log).read().count("network-configuration.save") + 1
        answer = call("SaveProxy", PROXY_ON.replace("com.velko.security.ne-extension", "com.evil.proxy"))
        check(answer.startswith("ok NEVPNErrorDomain 1") and "not the Velko network extension" in answer,
              f"an invalid configuration is refused with its reason: {answer}")
        check(open(store).read() == before, "the stored configuration is unchanged")
        # Calls that may wait for the person take at most a quarter of the places: the next one
        # is turned away at once, and a call without interaction is still answered meanwhile.
        with open(grant, "w") as f:
            f.write("com.velko.security.network-configuration.save 4")
        busctl = NOBODY + ["busctl", "--address=unix:path=" + socket, "--allow-interactive-authorization=yes",
                           "--timeout=30", "call", "com.velko.security.SystemService",
                           "/com/velko/security/SystemService", "com.velko.security.SystemService1",
                           "StartTunnel", "s", proxy_id]
        waiting = [subprocess.Popen(busctl, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(8)]
        deadline = time.monotonic() + 20
        while open(log).read().count("network-configuration.save") < asked_saves + 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        extra = subprocess.run(busctl, env=env, capture_output=True, text=True, timeout=60)
        check("Too many calls wait for a person" in extra.stderr, f"a ninth waiting call is turned away: {extra.stderr}")
        check(proxy_id in call("LoadProxies"), "a call without interaction is answered meanwhile")
        outcomes = [p.communicate(timeout=60) for p in waiting]
        check(all(p.returncode == 0 for p in waiting), f"the eight waiting calls are answered: {outcomes[:1]}")
        flags = open(log).read()
        check(all(line.split()[1].startswith(":") for line in flags.splitlines()),
              "polkit is asked for the caller's unique bus name")
        # The bus goes away: the service ends (the bus starts it again when it is called).
        procs[0].kill()
        procs[0].wait()
        try:
            procs[2].wait(timeout=10)
            check(True, "the service ends with its bus")
        except subprocess.TimeoutExpired:
            check(False, "the service ends with its bus")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print("FAILED: " + "; ".join(failures) if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
