#!/usr/bin/python3
# Small desktop stand-ins for the end-to-end tests, over GTK and GDBus:
#   desk.py watcher STATE      a StatusNotifierWatcher; writes "service path" of each registered item
#   desk.py menu SERVICE PATH [LABEL]
#                              prints the item's menu (JSON: [[id, label], ...]); clicks LABEL;
#                              SERVICE "pid:N" names the bus connection of process N
#   desk.py field STATE CLIP   a window with a focused text field; the clipboard starts as CLIP;
#                              STATE gets {"text", "clipboard", "focus"} whenever one changes
#   desk.py backdrop           a white window over the whole screen, below every other
# Each prints "ready" on standard output once it is in place.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


def ready():
    print("ready", flush=True)


def watcher(state):
    items = []

    def on_call(conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item_path = arg if arg.startswith("/") else "/StatusNotifierItem"
            items.append(f"{sender} {item_path}")
            with open(state, "w") as f:
                f.write("\n".join(items) + "\n")
        inv.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [i.split(" ")[0] for i in items])

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.REPLACE,
                                   lambda *a: ready(), None)
    GLib.MainLoop().run()


def owners_of(bus, pid):
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None, None, 0, 5000, None).unpack()[0]
    for n in names:
        if not n.startswith(":"):
            continue
        try:
            p = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)), None, 0, 5000, None).unpack()[0]
        except GLib.Error:
            continue
        if p == pid:
            yield n


def menu(service, path, label=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # A process may hold several connections; the item is on the one that answers for it.
    candidates = list(owners_of(bus, int(service[4:]))) if service.startswith("pid:") else [service]
    r = None
    for service in candidates:
        try:
            r = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, 0, 1500, None)
            break
        except GLib.Error:
            continue
    if r is None:
        sys.exit("no tray item answers")
    menu_path = r.unpack()[0]
    r = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None)
    _, layout = r.unpack()
    out = []
    for child in layout[2]:
        cid, props, _ = child
        out.append([cid, props.get("label", "")])
    print(json.dumps(out), flush=True)
    if label is not None:
        hit = [c for c in out if c[1] == label]
        if not hit:
            sys.exit(f"no item {label!r}")
        bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (hit[0][0], "clicked", GLib.Variant("i", 0), 0)), None, 0, 5000, None)


def field(state, clip):
    win = Gtk.Window(title="Notes field")
    win.set_default_size(420, 80)
    win.move(700, 420)
    entry = Gtk.Entry()
    win.add(entry)
    cb = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    cur = {"text": "", "clipboard": None, "focus": False}

    def write():
        with open(state + ".part", "w") as f:
            json.dump(cur, f)
        import os
        os.replace(state + ".part", state)

    def on_change(*_):
        cur["text"] = entry.get_text()
        write()

    def got_clip(_cb, text):
        if text != cur["clipboard"]:
            cur["clipboard"] = text
            write()

    def poll():
        cb.request_text(got_clip)
        has = win.is_active() and entry.has_focus()
        if has != cur["focus"]:
            cur["focus"] = has
            write()
        return True

    entry.connect("changed", on_change)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    cb.set_text(clip, -1)
    cb.store()
    entry.grab_focus()
    GLib.timeout_add(100, poll)
    GLib.timeout_add(300, lambda: (ready(), False)[1])
    Gtk.main()


def backdrop():
    w = Gtk.Window()
    w.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
    w.set_decorated(False)
    w.set_accept_focus(False)
    screen = w.get_screen()
    w.set_default_size(screen.get_width(), screen.get_height())
    w.move(0, 0)
    w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(1, 1, 1, 1))
    w.set_keep_below(True)
    w.show_all()
    GLib.timeout_add(300, lambda: (ready(), False)[1])
    Gtk.main()


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"watcher": watcher, "menu": menu, "field": field, "backdrop": backdrop}[cmd](*args)


if __name__ == "__main__":
    main()
