#!/usr/bin/python3
"""The accessibility probe's transient errors, as a person running the tests or scripts/run sees
them: a passing step shows none, a failing step shows those kept since the step before it.

The probe runs as the end-to-end test runs it (tests/e2e-app's Probe), on a private session bus
with the real accessibility bus and registry that the probe brings up. An application of ours
on that bus plays one whose object is gone by the time a screen reader asks about it: it sends
a focus event for the object and answers every question about it with the error a toolkit gives
for an object it no longer has. The steps run in a child process whose whole output (the probe's
standard error included) is what is checked.
"""
import os
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
WITH_BUS = os.path.join(ROOT, "tools", "notification-server", "with_private_bus.py")
SCENARIO = "--scenario"
GONE = "/org/a11y/atspi/accessible/gone"
NOT_FOUND = "Interface org.a11y.atspi.Accessible was not found"
SAFETY_NET = 60.0  # only ends a broken run; every wait is for a condition


class GoneObjectApplication:
    """A client of the accessibility bus that announces focus on an object it no longer has."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.asked = threading.Condition()
        self.questions = 0
        self.bus.add_filter(self.answer)

    def answer(self, bus, message, incoming):
        """Every method call about the gone object gets the toolkit's error (on GDBus's thread)."""
        if not incoming or message.get_message_type() != self.Gio.DBusMessageType.METHOD_CALL \
                or message.get_path() != GONE:
            return message
        bus.send_message(message.new_method_error_literal("org.freedesktop.DBus.Error.UnknownObject", NOT_FOUND),
                         self.Gio.DBusSendMessageFlags.NONE)
        with self.asked:
            self.questions += 1
            self.asked.notify_all()
        return None

    def focus_on_gone_object(self):
        """Announces the focus and returns once a screen reader has asked about the object."""
        with self.asked:
            before = self.questions
        self.bus.emit_signal(None, GONE, "org.a11y.atspi.Event.Object", "StateChanged",
                             self.GLib.Variant("(siiva{sv})", ("focused", 1, 0, self.GLib.Variant("i", 0), {})))
        self.bus.flush_sync(None)
        with self.asked:
            return self.asked.wait_for(lambda: self.questions > before, SAFETY_NET)


def scenario():
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e-app"))
    import test_app as app
    probe = app.Probe("velko-a11y-probe-test")
    gone = GoneObjectApplication()
    try:
        for step, passes in (("a passing step", True), ("a failing step", False)):
            print("== " + step, flush=True)
            asked = gone.focus_on_gone_object()
            # The probe handles one thing at a time: its answer comes after it has dealt with the
            # focus event it was asking about.
            probe.windows()
            app.check(asked and passes, step)
        print("== end", flush=True)
    finally:
        probe.stop()
    return 0


def main():
    if sys.argv[1:] == [SCENARIO]:
        return scenario()
    for tool in ("dbus-run-session", "/usr/libexec/at-spi-bus-launcher"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/setup installs it)" % tool)
            return 77
    scratch = __import__("tempfile").mkdtemp(prefix="velko-a11y-probe-test-")
    try:
        # A runtime folder of its own: the accessibility bus puts its socket there.
        env = dict(os.environ, XDG_RUNTIME_DIR=scratch)
        env.pop("DISPLAY", None)
        r = subprocess.run(["/usr/bin/python3", WITH_BUS, "--no-server", "--", "/usr/bin/python3",
                            os.path.abspath(__file__), SCENARIO], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=300)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    out = r.stdout
    print(out)
    passing = out.partition("== a passing step\n")[2].partition("== a failing step\n")[0]
    failing = out.partition("== a failing step\n")[2].partition("== end\n")[0]
    failures = []

    def expect(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    expect(passing.splitlines() == ["ok   a passing step"],
           "a passing step prints its own line alone, none of the probe's errors: %r" % passing)
    lines = failing.splitlines()
    expect(lines[:1] == ["FAIL a failing step"], "a failing step prints its line: %r" % failing)
    # What the libraries under the probe add (a warning about the application's cache) may come
    # with either step; the focus event's error is the step's own.
    kept = lines[1:]
    focus = [l for l in kept if "focus event:" in l]
    expect(len(focus) == 1 and focus[0].startswith("     | velko_a11y_probe: focus event: ") and NOT_FOUND in focus[0],
           "and under it the one focus error the probe kept since the step before: %r" % failing)
    expect(all(l.startswith("     | ") for l in kept), "each shown as the probe's, set off from the steps: %r" % failing)
    expect(r.returncode == 0, "the steps ran to their end (status %d)" % r.returncode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
