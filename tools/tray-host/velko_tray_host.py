#!/usr/bin/python3
"""Test equipment: a minimal freedesktop system tray (the XEmbed system tray protocol) for a bare X
server such as Xvfb, so that an application's tray icon has a place to live, be clicked and be
photographed. Written with python3-xlib, independently of the application's code.

    velko_tray_host.py [--display :N] [--ready-file PATH] [--height 28]

It owns the selection _NET_SYSTEM_TRAY_S0, announces itself with the MANAGER client message, and
draws a strip across the top of the screen (a menu bar). Each icon that asks to dock is
reparented into the strip from the right, sized to the strip's height less 6 pixels, mapped, and
told it is embedded (XEMBED_EMBEDDED_NOTIFY). One JSON line per event goes to standard output:

    {"event": "ready", "manager": WINDOW, "strip": WINDOW}
    {"event": "docked", "window": WINDOW, "x": X, "y": Y, "size": S}
    {"event": "undocked", "window": WINDOW}

The ready file, when given, is written once the selection is held. It ends on SIGTERM.
"""
import argparse
import json
import signal
import sys

from Xlib import X, Xatom, display as xdisplay
from Xlib.protocol import event as xevent

SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class TrayHost:
    def __init__(self, disp, height):
        self.d = disp
        self.screen = disp.screen()
        self.root = self.screen.root
        self.height = height
        self.icon_size = max(16, height - 6)
        self.icons = []  # window objects, rightmost first
        atom = disp.intern_atom
        self.selection = atom("_NET_SYSTEM_TRAY_S%d" % disp.get_default_screen())
        self.opcode = atom("_NET_SYSTEM_TRAY_OPCODE")
        self.manager_atom = atom("MANAGER")
        self.xembed = atom("_XEMBED")
        self.orientation = atom("_NET_SYSTEM_TRAY_ORIENTATION")
        width = self.screen.width_in_pixels
        # The strip is the visible bar; the manager window owns the selection and gets the requests.
        self.strip = self.root.create_window(
            0, 0, width, height, 0, self.screen.root_depth, X.InputOutput, X.CopyFromParent,
            background_pixel=0xe6e6e6, override_redirect=True,
            event_mask=X.SubstructureNotifyMask | X.ExposureMask)
        self.strip.set_wm_name("velko-tray-host strip")
        self.strip.map()
        self.manager = self.root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent,
                                               event_mask=X.StructureNotifyMask)
        self.manager.set_wm_name("velko-tray-host")
        self.manager.change_property(self.orientation, Xatom.CARDINAL, 32, [0])
        self.manager.set_selection_owner(self.selection, X.CurrentTime)
        disp.sync()
        if disp.get_selection_owner(self.selection) != self.manager:
            sys.exit("velko_tray_host: another system tray owns %s" % disp.get_atom_name(self.selection))
        announce = xevent.ClientMessage(window=self.root, client_type=self.manager_atom,
                                        data=(32, [X.CurrentTime, self.selection, self.manager.id, 0, 0]))
        self.root.send_event(announce, event_mask=X.StructureNotifyMask)
        disp.flush()

    def layout(self):
        x = self.screen.width_in_pixels
        for icon in self.icons:
            x -= self.icon_size + 6
            icon.configure(x=x, y=(self.height - self.icon_size) // 2, width=self.icon_size, height=self.icon_size)
        self.d.flush()
        return x

    def dock(self, wid):
        if any(i.id == wid for i in self.icons):
            return
        icon = self.d.create_resource_object("window", wid)
        try:
            icon.change_attributes(event_mask=X.StructureNotifyMask)
            icon.reparent(self.strip, 0, 0)
        except Exception as e:  # the client went away meanwhile
            say({"event": "dock_failed", "window": wid, "error": str(e)})
            return
        self.icons.append(icon)
        self.layout()
        icon.map()
        notify = xevent.ClientMessage(window=icon, client_type=self.xembed,
                                      data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, self.strip.id, 0]))
        icon.send_event(notify)
        self.d.sync()
        geometry = icon.get_geometry()
        origin = icon.translate_coords(self.root, 0, 0)
        say({"event": "docked", "window": wid, "x": -origin.x, "y": -origin.y, "size": geometry.width})

    def undock(self, wid):
        before = len(self.icons)
        self.icons = [i for i in self.icons if i.id != wid]
        if len(self.icons) != before:
            self.layout()
            say({"event": "undocked", "window": wid})

    def run(self):
        while True:
            e = self.d.next_event()
            if e.type == X.ClientMessage and e.client_type == self.opcode:
                fmt, data = e.data
                if data[1] == SYSTEM_TRAY_REQUEST_DOCK:
                    self.dock(data[2])
            elif e.type in (X.DestroyNotify, X.UnmapNotify) and e.window.id != self.strip.id:
                if e.type == X.DestroyNotify:
                    self.undock(e.window.id)
            elif e.type == X.ReparentNotify and e.parent.id != self.strip.id:
                self.undock(e.window.id)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--display")
    p.add_argument("--ready-file")
    p.add_argument("--height", type=int, default=28)
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    host = TrayHost(xdisplay.Display(args.display), args.height)
    say({"event": "ready", "manager": host.manager.id, "strip": host.strip.id})
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("%d\n" % host.manager.id)
    host.run()


if __name__ == "__main__":
    main()
