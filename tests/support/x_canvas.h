#pragma once
// A plain X client on a test display: one window over the whole screen that
// the tests paint known pictures into and that records the input the RDP
// server injects (keys, buttons). No window manager runs, so it takes the
// keyboard focus itself.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnel::testing {

class XCanvas {
public:
    explicit XCanvas(const std::string& display)
    {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open display " + display);
        int screen = DefaultScreen(dpy_);
        width_ = DisplayWidth(dpy_, screen);
        height_ = DisplayHeight(dpy_, screen);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(dpy_, screen);
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        XMapRaised(dpy_, win_);
        waitFor([](const XEvent& e) { return e.type == MapNotify; }, std::chrono::seconds(10));
        XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }
    ~XCanvas()
    {
        if (dpy_) {
            XFreeGC(dpy_, gc_);
            XDestroyWindow(dpy_, win_);
            XCloseDisplay(dpy_);
        }
    }
    XCanvas(const XCanvas&) = delete;
    XCanvas& operator=(const XCanvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    Display* display() const { return dpy_; }

    // 0xRRGGBB on a 24-bit TrueColor screen.
    void fill(int x, int y, int w, int h, std::uint32_t rgb)
    {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, win_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    void sync() { XSync(dpy_, False); }

    std::pair<int, int> pointer() const
    {
        Window root, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // The next event that matches, or false when none came in time.
    bool waitFor(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds limit, XEvent* out = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (match(e)) {
                    if (out) *out = e;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    KeySym keysymOf(XKeyEvent& e) const { return XLookupKeysym(&e, 0); }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
    GC gc_{};
    int width_ = 0, height_ = 0;
};

} // namespace tarnel::testing
