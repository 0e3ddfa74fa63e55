#!/usr/bin/env python3
"""Looks at and paints an X display for the remote desktop tests, through
libX11 with ctypes (no Python packages needed).

  x_display.py :N state        prints {"x", "y", "buttons", "keys"}: the
                               pointer, its button mask and the key codes
                               held down, as JSON
  x_display.py :N fill RRGGBB  paints the whole root window one colour
"""
import ctypes
import json
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
x11.XCreateGC.restype = ctypes.c_void_p
x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                               ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

dpy = x11.XOpenDisplay(sys.argv[1].encode())
if not dpy:
    sys.exit(f"cannot open display {sys.argv[1]}")
root = x11.XDefaultRootWindow(dpy)

if sys.argv[2] == "state":
    r, c = ctypes.c_ulong(), ctypes.c_ulong()
    rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
    mask = ctypes.c_uint()
    x11.XQueryPointer(dpy, root, ctypes.byref(r), ctypes.byref(c), ctypes.byref(rx), ctypes.byref(ry),
                      ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
    keymap = (ctypes.c_char * 32)()
    x11.XQueryKeymap(dpy, keymap)
    keys = [i * 8 + b for i, byte in enumerate(keymap.raw) for b in range(8) if byte >> b & 1]
    # Button1..5 are bits 8..12 of the mask.
    print(json.dumps({"x": rx.value, "y": ry.value, "buttons": mask.value >> 8 & 0x1F, "keys": keys}))
elif sys.argv[2] == "fill":
    screen = x11.XDefaultScreen(dpy)
    gc = x11.XCreateGC(dpy, root, 0, None)
    x11.XSetForeground(dpy, gc, int(sys.argv[3], 16))
    x11.XFillRectangle(dpy, root, gc, 0, 0, x11.XDisplayWidth(dpy, screen), x11.XDisplayHeight(dpy, screen))
    x11.XSync(dpy, 0)
else:
    sys.exit(f"unknown command {sys.argv[2]}")
