#pragma once
// Operations that exist only in the tarnel-dev executable, for the end-to-end
// tests and the benchmarks: they exercise the bridge without a remote peer.
// Nothing here is built into the shipped program.

#include "bridge/event_queue.h"
#include "bridge/registry.h"

namespace tarnel::devtools {

void bindDevServices(bridge::Registry& registry);
void attachEvents(bridge::EventSink& sink);

} // namespace tarnel::devtools
