#include "updater/build_feed.h"

// Defined for this file alone, so changing a setting rebuilds one file.
#ifndef TARNEL_UPDATE_URL
#define TARNEL_UPDATE_URL ""
#endif
#ifndef TARNEL_UPDATE_OWNER
#define TARNEL_UPDATE_OWNER ""
#endif
#ifndef TARNEL_UPDATE_PUBLIC_KEY
#define TARNEL_UPDATE_PUBLIC_KEY ""
#endif

namespace tarnel::updater {

BuildFeed buildFeed()
{
    std::string url = TARNEL_UPDATE_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return {url, TARNEL_UPDATE_OWNER, TARNEL_UPDATE_PUBLIC_KEY};
}

} // namespace tarnel::updater
