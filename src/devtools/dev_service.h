#pragma once
// Operations that exist only in the tarnel-dev executable, for the end-to-end
// tests and the benchmarks: they exercise the bridge without a remote peer.
// Nothing here is built into the shipped program.

#include "app/tarnel_app.h"
#include "bridge/event_queue.h"
#include "bridge/registry.h"

namespace tarnel::devtools {

// Binds internal/devtools.DevService and wraps a few facade operations so a
// test can hold them back (to watch the loading screen, say). Call it before
// the window starts, after the real bindings.
void bindDevServices(bridge::Registry& registry, app::TarnelApp& app);
void attachEvents(bridge::EventSink& sink);

} // namespace tarnel::devtools
