// Drives changes on an X display for the RDP benchmarks (and for measuring
// the page's frame rate by hand): a window over the whole screen that is
// repainted as fast as the X server takes it, at most fps times a second.
//
//   rdp_animate DISPLAY small|full [seconds] [fps]
//
// small: a 256 x 256 square that changes colour and moves a little each
//        frame, on a still background.
// full:  the whole screen changes every frame (moving stripes of two
//        colours, so no frame is one flat colour a codec could skip).
// Runs for the given seconds (0: until killed); prints the frames drawn.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DISPLAY small|full [seconds] [fps]\n", argv[0]);
        return 2;
    }
    const bool full = std::strcmp(argv[2], "full") == 0;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 0;
    const double fps = argc > 4 ? std::atof(argv[4]) : 60;
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        std::fprintf(stderr, "cannot open display %s\n", argv[1]);
        return 1;
    }
    int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x204060;
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWBackPixel, &attrs);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XMapRaised(dpy, win);
    XSync(dpy, False);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto frameTime = std::chrono::duration<double>(1.0 / (fps > 0 ? fps : 60));
    long frames = 0;
    for (;; ++frames) {
        auto now = Clock::now();
        if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
        if (full) {
            const int stripe = 48, shift = static_cast<int>(frames * 8 % (2 * stripe));
            XSetForeground(dpy, gc, (frames & 1) ? 0x3050a0 : 0x40a050);
            XFillRectangle(dpy, win, gc, 0, 0, w, h);
            XSetForeground(dpy, gc, (frames & 1) ? 0xe0c020 : 0xc02060);
            for (int x = -2 * stripe + shift; x < w; x += 2 * stripe) XFillRectangle(dpy, win, gc, x, 0, stripe, h);
        } else {
            const int x = 400 + static_cast<int>(frames % 40), y = 300;
            XSetForeground(dpy, gc, 0x204060);
            XFillRectangle(dpy, win, gc, 399, 299, 258 + 40, 258);
            XSetForeground(dpy, gc, 0x010101u * static_cast<unsigned>(frames * 7 % 256) ^ 0x00ff00);
            XFillRectangle(dpy, win, gc, x, y, 256, 256);
        }
        XSync(dpy, False);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(frameTime * (frames + 1)));
    }
    std::printf("%ld frames\n", frames);
    XCloseDisplay(dpy);
    return 0;
}
