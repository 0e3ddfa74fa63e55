#!/usr/bin/env python3
"""Animates an X display for the remote desktop benchmarks, through libX11
with ctypes (no Python packages needed). Draws on the root window until
killed.

  x_animate.py [--display :N] --mode region [--size 256] [--fps 60]
      a size x size square near the top-left changes every frame
  x_animate.py [--display :N] --mode full [--fps 60]
      every pixel of the screen changes every frame (vertical bands whose
      colours shift), the worst case for a remote desktop
In both modes the 16 x 16 pixels at the top-left corner take a new colour
with every frame, drawn last, so a viewer can count whole frames.
"""
import argparse
import os
import ctypes
import signal
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--display", default=os.environ.get("DISPLAY"))
parser.add_argument("--mode", choices=["region", "full"], default="region")
parser.add_argument("--size", type=int, default=256)
parser.add_argument("--fps", type=float, default=60)
args = parser.parse_args()

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateGC.restype = ctypes.c_void_p
x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                               ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

dpy = x11.XOpenDisplay(args.display.encode())
if not dpy:
    sys.exit(f"cannot open display {args.display}")
screen = x11.XDefaultScreen(dpy)
width, height = x11.XDisplayWidth(dpy, screen), x11.XDisplayHeight(dpy, screen)
root = x11.XDefaultRootWindow(dpy)
gc = x11.XCreateGC(dpy, root, 0, None)

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def colour(i):
    # A cheap walk through bright colours; 24-bit TrueColor pixel values.
    r = (i * 53) & 0xFF
    g = (i * 97 + 85) & 0xFF
    b = (i * 151 + 170) & 0xFF
    return (r << 16) | (g << 8) | b


def fill(c, x, y, w, h):
    x11.XSetForeground(dpy, gc, c)
    x11.XFillRectangle(dpy, root, gc, x, y, w, h)


BAND = 60
MARKER = 16
period = 1.0 / args.fps
frame = 0
next_at = time.monotonic()
while True:
    if args.mode == "full":
        for k, x in enumerate(range(0, width, BAND)):
            fill(colour(frame + k), x, 0, BAND, height)
    else:
        s = args.size
        fill(colour(frame), 64, 64, s, s)
        # A bar that sweeps across the square, so the picture is not flat.
        fill(colour(frame + 7), 64 + (frame * 4) % s, 64, 8, s)
    # The frame's marker, drawn last: a viewer counts the distinct colours it
    # shows here to tell whole frames from pieces of one.
    fill(colour(frame), 0, 0, MARKER, MARKER)
    x11.XSync(dpy, 0)
    frame += 1
    next_at += period
    delay = next_at - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    else:
        next_at = time.monotonic()
