#!/usr/bin/python3
# A drag source of our own that speaks XDND (version 5) to the window under the pointer, as a
# file manager does when a file is pulled onto another program, without going through a toolkit's
# drag machinery (whose start from synthetic pointer events is not dependable):
#   xdnd.py FILE X Y [TIMEOUT]
#   xdnd.py pass FILE X Y [TIMEOUT]
#                         the same offer, then leaves without dropping (a drag passing over)
#   xdnd.py under PID     prints "yes" when the window under the pointer is one of process PID's
# The pointer must already rest at (X, Y). Offers FILE as text/uri-list, waits for the target's
# status, drops, serves the selection and waits for the target to finish. Prints one JSON line per
# step ({"step": "enter" | "status" | "drop" | "request" | "finished" | "leave" | "error", ...})
# and exits 0 once the target said it took the drop.
import json
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.error import XError
from Xlib.protocol import event

VERSION = 5


def say(step, **kw):
    print(json.dumps({"step": step, **kw}), flush=True)


class Source:
    def __init__(self, file, x, y, timeout, drop=True):
        self.drop = drop
        self.d = display.Display()
        self.root = self.d.screen().root
        self.x, self.y = x, y
        self.deadline = time.monotonic() + timeout
        self.uri = "file://" + urllib.parse.quote(file) + "\r\n"
        a = self.d.intern_atom
        self.atom = {n: a(n) for n in ("XdndAware", "XdndProxy", "XdndEnter", "XdndPosition", "XdndStatus",
                                       "XdndLeave", "XdndDrop", "XdndFinished", "XdndSelection",
                                       "XdndActionCopy", "XdndTypeList", "text/uri-list", "_ULO_XDND_TIME")}
        self.win = self.root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                                           event_mask=X.PropertyChangeMask)
        self.dropped = False
        self.win.change_property(self.atom["XdndAware"], Xatom.ATOM, 32, [VERSION])
        self.win.change_property(self.atom["XdndTypeList"], Xatom.ATOM, 32, [self.atom["text/uri-list"]])

    # A server time stamp: the time of a property change on our own window.
    def server_time(self):
        self.win.change_property(self.atom["_ULO_XDND_TIME"], Xatom.STRING, 8, b"t")
        ev = self.wait(lambda e: e.type == X.PropertyNotify and e.atom == self.atom["_ULO_XDND_TIME"], 5)
        return ev.time if ev else X.CurrentTime

    def next_event(self, until):
        while True:
            if self.d.pending_events():
                return self.d.next_event()
            left = until - time.monotonic()
            if left <= 0:
                return None
            select.select([self.d.fileno()], [], [], min(left, 0.1))
            self.d.pending_events()  # reads what arrived

    # Waits for an event `want` accepts while serving selection requests; None after `secs`.
    def wait(self, want, secs):
        until = min(time.monotonic() + secs, self.deadline)
        while True:
            ev = self.next_event(until)
            if ev is None:
                return None
            if ev.type == X.SelectionRequest:
                self.serve(ev)
            if ev.type == X.ClientMessage and ev.client_type == self.atom["XdndFinished"] and not self.dropped:
                say("finished-early")
            if want(ev):
                return ev

    def serve(self, req):
        ok = req.selection == self.atom["XdndSelection"] and req.target == self.atom["text/uri-list"]
        prop = req.property if req.property != X.NONE else req.target
        if ok:
            req.requestor.change_property(prop, self.atom["text/uri-list"], 8, self.uri.encode())
        say("request", target=self.d.get_atom_name(req.target), served=ok)
        note = event.SelectionNotify(time=req.time, requestor=req.requestor, selection=req.selection,
                                     target=req.target, property=prop if ok else X.NONE)
        req.requestor.send_event(note)
        self.d.flush()

    # The XDND-aware top-level window under the pointer (through a proxy if it names one).
    def target(self):
        w = self.root
        while True:
            aware = w.get_full_property(self.atom["XdndAware"], Xatom.ATOM)
            if aware and w != self.root:
                proxy = w.get_full_property(self.atom["XdndProxy"], Xatom.WINDOW)
                return w, (self.d.create_resource_object("window", proxy.value[0]) if proxy else w), aware.value[0]
            child = w.query_pointer().child
            if not child:
                return None
            w = child

    def send(self, to, kind, data):
        ev = event.ClientMessage(window=to, client_type=self.atom[kind], data=(32, data))
        to.send_event(ev)
        self.d.flush()

    def run(self):
        found = self.target()
        if not found:
            say("error", why="no XDND-aware window under the pointer")
            return 1
        top, to, their = found
        version = min(VERSION, their)
        src = self.win.id
        self.win.set_selection_owner(self.atom["XdndSelection"], self.server_time())
        say("enter", window=top.id, version=version)
        self.send(to, "XdndEnter", [src, version << 24, self.atom["text/uri-list"], 0, 0])
        accepted = False
        # Positions until the target answers (it answers every position it gets).
        while not accepted and time.monotonic() < self.deadline:
            ts = self.server_time()
            self.send(to, "XdndPosition", [src, 0, (self.x << 16) | self.y, ts, self.atom["XdndActionCopy"]])
            st = self.wait(lambda e: e.type == X.ClientMessage and e.client_type == self.atom["XdndStatus"], 1.0)
            if st:
                accepted = bool(st.data[1][1] & 1)
                say("status", accept=accepted, action=self.d.get_atom_name(st.data[1][4]) if st.data[1][4] else None)
                if not accepted:
                    time.sleep(0.2)
        if not accepted or not self.drop:
            self.send(to, "XdndLeave", [src, 0, 0, 0, 0])
            self.d.sync()
            say("leave", why="passing over" if accepted else "the target did not accept the drop")
            return 0 if accepted else 1
        say("drop")
        self.dropped = True
        self.send(to, "XdndDrop", [src, 0, self.server_time(), 0, 0])
        fin = self.wait(lambda e: e.type == X.ClientMessage and e.client_type == self.atom["XdndFinished"],
                        self.deadline - time.monotonic())
        if not fin:
            say("error", why="the target never finished the drop")
            return 1
        taken = version < 5 or bool(fin.data[1][1] & 1)
        say("finished", taken=taken)
        return 0 if taken else 1


# The X server's own answer (it heeds input shapes): the window under the pointer, down from the
# root; one of them (the top-level, under its frame) names its process.
def under(pid):
    d = display.Display()
    pid_atom = d.intern_atom("_NET_WM_PID")
    w = d.screen().root
    while True:
        child = w.query_pointer().child
        if not child:
            break
        w = child
        p = w.get_full_property(pid_atom, Xatom.CARDINAL)
        if p and p.value[0] == pid:
            print("yes")
            return
    print("no")


def main():
    if sys.argv[1] == "under":
        under(int(sys.argv[2]))
        return
    args = sys.argv[1:]
    drop = args[0] != "pass"
    if not drop:
        args = args[1:]
    file, x, y = args[0], int(float(args[1])), int(float(args[2]))
    timeout = float(args[3]) if len(args) > 3 else 15
    try:
        sys.exit(Source(file, x, y, timeout, drop).run())
    except XError as e:
        say("error", why=str(e))
        sys.exit(1)


if __name__ == "__main__":
    main()
