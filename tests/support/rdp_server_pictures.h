// How the project's own RDP server sends a client what changed on its
// desktop: as bitmap updates (64 x 64 planar tiles, the classic path) or
// through the graphics pipeline (planar surface commands in frames the
// client acknowledges). Both are lossless, and both send only the rectangles
// they are given (the caller gives the whole desktop first). Each
// picture (a rectangle's size and content number) is encoded once and its
// encoding kept, so the server's own cost stays out of what a benchmark of
// the client measures.
// Built on FreeRDP's server library (test support only).
#pragma once

#include "support/rdp_animation.h"

#include <freerdp/freerdp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel::testing {

class PictureSender {
public:
    virtual ~PictureSender() = default;
    // False while the client has not taken what it was sent (the graphics
    // pipeline's acknowledgements) or is not set up for pictures yet.
    virtual bool ready() = 0;
    // Signalled when ready() may have turned true; null if it never waits.
    virtual HANDLE readyEvent() { return nullptr; }
    // The desktop now has the size in the peer's settings. The graphics
    // pipeline tells the client by resetting its graphics (as Windows does
    // when it follows the client's layout); bitmap updates cannot.
    virtual void resized() {}
    // pixels: the whole desktop, width x height, 0x00RRGGBB words.
    virtual bool send(const std::uint32_t* pixels, int width, int height, const std::vector<PictureRect>& changed) = 0;
};

std::unique_ptr<PictureSender> bitmapUpdatePictures(rdpContext* context);
// vcm: the peer's channel manager, once its dynamic channels are up.
std::unique_ptr<PictureSender> graphicsPipelinePictures(rdpContext* context, HANDLE vcm);

} // namespace tarnel::testing
