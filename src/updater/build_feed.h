#pragma once
// The release feed this build asks: settings of the build (CMake cache
// variables TARNEL_UPDATE_URL, TARNEL_UPDATE_OWNER, TARNEL_UPDATE_PUBLIC_KEY).

#include <string>

namespace tarnel::updater {

struct BuildFeed {
    std::string baseURL;   // "" when the build has no feed
    std::string owner;
    std::string publicKey; // Base64 Ed25519 key; "" when releases are checked by digest only
};

BuildFeed buildFeed();

} // namespace tarnel::updater
