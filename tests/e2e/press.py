#!/usr/bin/env python3
"""Presses and releases a key chord ("alt+space") through XTest on $DISPLAY and prints the wall-clock
time in milliseconds at which the chord's last key went down: the key press the measuring run
times from, without the start-up of a key tool in front of it."""
import ctypes
import sys
import time

NAMES = {'alt': 'Alt_L', 'ctrl': 'Control_L', 'shift': 'Shift_L', 'super': 'Super_L'}

def main():
    if len(sys.argv) != 2:
        sys.exit('usage: press.py CHORD')
    x11 = ctypes.CDLL('libX11.so.6')
    xtst = ctypes.CDLL('libXtst.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit('press.py: no display')
    codes = []
    for part in sys.argv[1].split('+'):
        sym = x11.XStringToKeysym(NAMES.get(part.lower(), part).encode())
        code = x11.XKeysymToKeycode(dpy, sym) if sym else 0
        if not code:
            sys.exit(f'press.py: no key for {part!r}')
        codes.append(code)
    for code in codes[:-1]:
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
    x11.XSync(dpy, 0)
    at = time.time() * 1000
    xtst.XTestFakeKeyEvent(dpy, codes[-1], 1, 0)
    x11.XFlush(dpy)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)
    print(f'{at:.1f}')

main()
