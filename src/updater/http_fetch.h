#pragma once
// The update feed's HTTP requests over libcurl: small documents read whole,
// and the package streamed to a callback.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::updater {

struct FetchLimits {
    std::chrono::seconds connect{30};
    // Ends a transfer that received nothing for this long. A slow but steady
    // one goes on.
    std::chrono::seconds stall{30};
    // The whole request; zero for none (a large download may take minutes).
    std::chrono::seconds total{0};
};

struct FetchRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    FetchLimits limits;
};

struct FetchResponse {
    long status = 0;
    std::string body;
};

// Reads the whole body (at most maxBody bytes; more fails).
Result<FetchResponse> fetch(const FetchRequest& request, std::size_t maxBody);

struct StreamCallbacks {
    // Called once the status is known and before any byte; false stops the
    // transfer (its failure then names the status).
    std::function<bool(long status)> onStatus;
    // Each block of the body in order; a failure stops the transfer and is
    // returned as it is.
    std::function<Status(std::string_view block)> onData;
    // After each block: bytes so far and the announced length (0 when none).
    // false stops the transfer.
    std::function<bool(std::uint64_t received, std::uint64_t total)> onProgress;
};

// Streams the body to the callbacks. Returns the final status.
Result<long> fetchStream(const FetchRequest& request, const StreamCallbacks& callbacks);

// The scheme, host and port of an address ("https://feed.example:443"), or
// "" when it cannot be read. Default ports are written out, so two spellings
// of the same place compare equal.
std::string originOf(const std::string& url);

} // namespace tarnel::updater
