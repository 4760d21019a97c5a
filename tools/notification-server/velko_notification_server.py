#!/usr/bin/python3
"""Test notification server (test equipment): org.freedesktop.Notifications on the session bus.

It records every notification posted and closed, and a control socket (--control, one JSON
command per line, one JSON answer per line) lets a test read what was posted and answer
notifications as a person would:

  {"cmd": "list"}                          -> {"ok": true, "notifications": [...], "closed": [ids],
                                              "close_calls": [ids], "capabilities_asked": N,
                                              "capabilities_held": N}
  {"cmd": "invoke", "id": N, "action": K}  -> emits ActionInvoked(N, K)
  {"cmd": "reply", "id": N, "text": T}     -> emits NotificationReplied(N, T)
  {"cmd": "dismiss", "id": N}              -> removes it and emits NotificationClosed(N, 2)
  {"cmd": "hold-capabilities"}            -> GetCapabilities calls get no answer until told
                                              (a server slow to answer, or one that never does);
                                              the setting outlives a restart
  {"cmd": "answer-capabilities"}          -> answers the held calls and every later one at once
                                              (and ends fail-capabilities)
  {"cmd": "fail-capabilities"}            -> GetCapabilities calls fail with a D-Bus error
                                              (org.freedesktop.DBus.Error.Failed) until
                                              answer-capabilities; the setting outlives a restart
  {"cmd": "restart"}                       -> the server restarts: a new bus connection owns
                                              the name, nothing of before shows, ids start at 1
  {"cmd": "quit"}                          -> releases the bus name and exits

Each notification in "list" is an object with id, app_name, replaces_id, summary, body,
body_text, actions (list of [key, label]), hints (text, boolean and byte values), expire_timeout,
open (false once closed), serial (the order of Notify calls, replacements included) and sender
(the caller's unique bus name). body_text is what the person reads: with "body-markup" among the
capabilities the body read as markup by Python's XML parser (its text without the tags; null,
with body_markup_error, when it is not well-formed markup), otherwise the body as it is.
"closed" lists the ids this server closed, "close_calls" the id of every CloseNotification call,
whether or not it closed anything. "capabilities_asked" counts the GetCapabilities calls this
server instance received, "capabilities_held" those still waiting for their answer.

--capabilities sets what GetCapabilities answers (comma separated; default
"actions,body,inline-reply,sound"). Written with dbus-python and GLib, independently of the
application's own notification code.
"""
import argparse
import json
import os
import socket
import sys
import threading
import xml.etree.ElementTree as ElementTree

import dbus
import dbus.bus
import dbus.exceptions
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def read_body(body, markup):
    """The text a person reads in the body, and the markup error when it cannot be read."""
    if not markup:
        return body, None
    try:
        return "".join(ElementTree.fromstring("<markup>" + body + "</markup>").itertext()), None
    except ElementTree.ParseError as e:
        return None, str(e)


class Server(dbus.service.Object):
    def __init__(self, bus, capabilities, hold_capabilities=False, fail_capabilities=False):
        super().__init__(bus, PATH)
        self.capabilities = capabilities
        self.hold_capabilities = hold_capabilities
        self.fail_capabilities = fail_capabilities
        self.held_capabilities = []  # answer callbacks of GetCapabilities calls not answered yet
        self.capabilities_asked = 0
        self.lock = threading.Lock()
        self.notifications = {}
        self.closed = []
        self.close_calls = []
        self.next_id = 1
        self.serial = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as", async_callbacks=("answer", "fail"))
    def GetCapabilities(self, answer, fail):
        self.capabilities_asked += 1
        if self.fail_capabilities:
            fail(dbus.exceptions.DBusException("the test server fails GetCapabilities",
                                               name="org.freedesktop.DBus.Error.Failed"))
        elif self.hold_capabilities:
            self.held_capabilities.append(answer)
        else:
            answer(dbus.Array(self.capabilities, signature="s"))

    def answer_capabilities(self):
        self.hold_capabilities = False
        self.fail_capabilities = False
        held, self.held_capabilities = self.held_capabilities, []
        for answer in held:
            answer(dbus.Array(self.capabilities, signature="s"))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("velko-test-notification-server", "velko", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout, sender=None):
        body_text, markup_error = read_body(str(body), "body-markup" in self.capabilities)
        with self.lock:
            nid = int(replaces_id) if int(replaces_id) in self.notifications else self.next_id
            if nid == self.next_id:
                self.next_id += 1
            self.serial += 1
            acts = [str(a) for a in actions]
            self.notifications[nid] = {
                "id": nid, "app_name": str(app_name), "replaces_id": int(replaces_id), "icon": str(icon),
                "summary": str(summary), "body": str(body), "body_text": body_text, "sender": str(sender),
                "actions": [[acts[i], acts[i + 1]] for i in range(0, len(acts) - 1, 2)],
                "hints": plain(hints), "expire_timeout": int(timeout), "open": True, "serial": self.serial,
            }
            if markup_error is not None:
                self.notifications[nid]["body_markup_error"] = markup_error
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        with self.lock:
            self.close_calls.append(int(nid))
        if self.close(int(nid)):
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(3))

    def close(self, nid):
        with self.lock:
            n = self.notifications.get(nid)
            if n is None or not n["open"]:
                return False
            n["open"] = False
            self.closed.append(nid)
            return True

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def NotificationReplied(self, nid, text):
        pass

    def snapshot(self):
        with self.lock:
            return {"notifications": [dict(n) for n in sorted(self.notifications.values(), key=lambda n: n["id"])],
                    "closed": list(self.closed), "close_calls": list(self.close_calls)}


def on_main(fn):
    """Runs fn on the GLib main loop (dbus-python is used from that thread only) and waits."""
    done = threading.Event()
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as e:  # reported to the control client
            box["error"] = str(e)
        done.set()
        return False
    GLib.idle_add(run)
    done.wait(60)
    if "error" in box:
        raise RuntimeError(box["error"])
    return box.get("value")


class Instance:
    """The running server: its bus connection, the object serving the interface and the name."""

    def __init__(self, capabilities):
        self.retired = []
        self.start(capabilities)

    def start(self, capabilities, hold_capabilities=False, fail_capabilities=False):
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.server = Server(self.bus, capabilities, hold_capabilities, fail_capabilities)
        self.name = dbus.service.BusName(BUS_NAME, self.bus, do_not_queue=True)

    def restart(self):
        """Ends this instance and starts the next on a connection of its own (a new unique name).
        The old connection is closed once the main loop is done with what it was dispatching."""
        old = (self.bus, self.name)
        self.server.remove_from_connection()
        self.bus.release_name(BUS_NAME)
        self.retired.append(old)  # the name object stays, so that it never releases again
        GLib.timeout_add(100, lambda: old[0].close() and False)
        self.start(self.server.capabilities, self.server.hold_capabilities, self.server.fail_capabilities)


def serve_control(path, instance, loop):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    os.chmod(path, 0o600)
    lsock.listen(8)

    def handle(conn):
        f = conn.makefile("rwb", buffering=0)
        for line in f:
            try:
                cmd = json.loads(line)
                answer = run_command(cmd, instance, loop)
            except Exception as e:
                answer = {"ok": False, "error": str(e)}
            f.write((json.dumps(answer) + "\n").encode("utf-8"))
        conn.close()

    def accept():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def run_command(cmd, instance, loop):
    server = instance.server
    kind = cmd.get("cmd")
    if kind == "list":
        # The counts belong to the main loop's thread, like everything dbus-python touches.
        asked, held = on_main(lambda: (server.capabilities_asked, len(server.held_capabilities)))
        return dict(ok=True, capabilities_asked=asked, capabilities_held=held, **server.snapshot())
    if kind == "hold-capabilities":
        def hold():
            server.hold_capabilities = True
        on_main(hold)
        return {"ok": True}
    if kind == "fail-capabilities":
        def fail():
            server.fail_capabilities = True
        on_main(fail)
        return {"ok": True}
    if kind == "answer-capabilities":
        on_main(server.answer_capabilities)
        return {"ok": True}
    if kind == "invoke":
        on_main(lambda: server.ActionInvoked(dbus.UInt32(cmd["id"]), cmd["action"]))
        return {"ok": True}
    if kind == "reply":
        on_main(lambda: server.NotificationReplied(dbus.UInt32(cmd["id"]), cmd["text"]))
        return {"ok": True}
    if kind == "dismiss":
        def dismiss():
            if server.close(int(cmd["id"])):
                server.NotificationClosed(dbus.UInt32(cmd["id"]), dbus.UInt32(2))
        on_main(dismiss)
        return {"ok": True}
    if kind == "restart":
        on_main(instance.restart)
        return {"ok": True}
    if kind == "quit":
        def stop():
            instance.bus.release_name(BUS_NAME)
            loop.quit()
        on_main(stop)
        return {"ok": True}
    return {"ok": False, "error": "unknown command"}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--control", required=True, help="path of the control socket")
    p.add_argument("--capabilities", default="actions,body,inline-reply,sound")
    p.add_argument("--ready-file", help="written once the bus name is owned")
    args = p.parse_args(argv)

    DBusGMainLoop(set_as_default=True)
    caps = [c for c in args.capabilities.split(",") if c]
    instance = Instance(caps)
    loop = GLib.MainLoop()
    serve_control(args.control, instance, loop)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    loop.run()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
