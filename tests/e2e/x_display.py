#!/usr/bin/env python3
"""Looks at and paints an X display for the remote desktop tests, through
libX11 with ctypes (no Python packages needed).

  x_display.py :N state        prints {"x", "y", "buttons", "keys"}: the
                               pointer, its button mask and the key codes
                               held down, as JSON
  x_display.py :N fill RRGGBB  paints the whole root window one colour
  x_display.py :N close CLASS  asks each top-level window of that WM_CLASS
                               to close, as a window manager's close button
                               does (WM_DELETE_WINDOW); prints how many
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
elif sys.argv[2] == "close":
    class ClassHint(ctypes.Structure):
        _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p,
                               ctypes.c_void_p, ctypes.c_void_p]
    x11.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ClassHint)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    r, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attributes)]
    sent = 0
    for i in range(count.value):
        hint, attrs = ClassHint(), Attributes()
        # Only windows a window manager would frame: shown, not popups or tooltips.
        if not x11.XGetWindowAttributes(dpy, children[i], ctypes.byref(attrs)):
            continue
        if attrs.map_state != 2 or attrs.override_redirect:  # IsViewable
            continue
        if x11.XGetClassHint(dpy, children[i], ctypes.byref(hint)) and hint.res_class == sys.argv[3].encode():
            ev = ClientMessage(type=33, send_event=1, window=children[i], message_type=protocols, format=32)
            ev.data[0], ev.data[1] = delete, 0  # CurrentTime
            x11.XSendEvent(dpy, children[i], 0, 0, ctypes.byref(ev))
            sent += 1
    x11.XSync(dpy, 0)
    print(sent)
else:
    sys.exit(f"unknown command {sys.argv[2]}")
