#!/usr/bin/python3
"""Test equipment: reads an application's windows through the desktop's accessibility bus
(AT-SPI, as a screen reader does), so that a test can find a control by its name and click the
middle of it with xdotool. Written with pyatspi, independently of the application's code.

    velko_a11y_probe.py APPLICATION-NAME [--log FILE]

Meant for a private session bus on which the application under test is the only one.

Errors that come and go while the application changes its windows (a focus event about an
object that is already gone, a window that closes while it is read) are not answers: they go to
the probe's own log, FILE (standard error without one), with everything else the probe and its
libraries write there, so that a test can show them beside a step that fails.

One JSON command a line on standard input, one JSON answer a line on standard output:

    {"cmd": "windows"}  -> {"ok": true, "windows": [[NODE, ...], ...]}

Each window is its accessible tree in depth-first order, each NODE {"role", "name", "depth",
"extents": [x, y, width, height] in screen pixels, "showing"}. The windows are the application's
top-level windows and the popup windows (menus, popovers) that have held the keyboard focus:
toolkits leave popups out of the application's own list, so the probe follows focus events to
them. The first line, {"event": "ready"}, comes once the accessibility bus is up (start the
application after it, so that it finds the bus).
"""
import argparse
import json
import os
import sys

import pyatspi
from gi.repository import GLib

APP = ""
popups = []  # root accessibles of popup windows seen through focus events


def node(acc, depth):
    try:
        ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = [ext.x, ext.y, ext.width, ext.height]
    except Exception:
        extents = None
    try:
        showing = acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        showing = False
    return {"role": acc.getRoleName(), "name": acc.name or "", "depth": depth, "extents": extents, "showing": showing}


def tree(acc, depth=0, out=None):
    out = [] if out is None else out
    out.append(node(acc, depth))
    if depth < 60:
        for child in acc:
            if child is not None:
                tree(child, depth + 1, out)
    return out


def applications():
    """Every registered application of that name: after a restart of the application the
    registry can still list the ended process beside the new one."""
    desktop = pyatspi.Registry.getDesktop(0)
    desktop.clear_cache()
    return [app for app in desktop if app is not None and app.name == APP]


def windows():
    out = []
    listed = []
    for app in applications():
        try:
            # The children read when the application registered can predate its windows, and
            # the toolkit does not announce every top-level window: read them afresh.
            app.clear_cache()
            listed.extend(w for w in app if w is not None)
        except Exception:  # the process behind it has ended
            continue
    out.extend(tree(w) for w in listed)
    for root in list(popups):
        if any(root == w for w in listed):
            continue
        try:
            out.append(tree(root))
        except Exception:  # the popup is gone
            popups.remove(root)
    return out


def on_focus(event):
    if not event.detail1:
        return
    try:
        # Objects inside a popup may not name their application: every focus event counts (the
        # test's private bus holds only the application under test).
        top = event.source
        while top.parent is not None and top.parent.getRoleName() != "application":
            top = top.parent
        # A popup names the application as its parent but is not among its children.
        if not any(top == p for p in popups):
            popups.append(top)
    except Exception as e:
        sys.stderr.write("velko_a11y_probe: focus event: %s\n" % e)


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        pyatspi.Registry.stop()
        return False
    try:
        cmd = json.loads(line)
        if cmd.get("cmd") == "windows":
            answer = {"ok": True, "windows": windows()}
        else:
            answer = {"ok": False, "error": "unknown command"}
    except Exception as e:
        answer = {"ok": False, "error": str(e)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    return True


def keep_errors_in(path):
    """Standard error, of the probe and the libraries it runs, goes to the log at `path`."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.dup2(fd, 2)
    os.close(fd)
    sys.stderr = open(2, "w", buffering=1, closefd=False)


def main():
    global APP
    p = argparse.ArgumentParser(description="Reads an application's windows through the accessibility bus.")
    p.add_argument("application", nargs="?", default="")
    p.add_argument("--log", help="the probe's own log of transient errors (default: standard error)")
    args = p.parse_args()
    APP = args.application
    if args.log:
        keep_errors_in(args.log)
    pyatspi.Registry.getDesktop(0)  # brings the accessibility bus and its registry up
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    sys.stdout.write(json.dumps({"event": "ready"}) + "\n")
    sys.stdout.flush()
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
