#pragma once
// One small POST over libcurl whose answer is read whole: the OAuth token
// endpoint's requests.

#include "base/error.h"

#include <string>
#include <string_view>

namespace tarnel::ai {

struct PostReply {
    long status = 0;
    std::string body;
};

struct PostFailure {
    // The status had arrived when the transfer failed: the answer's body was
    // cut short, rather than the request not getting through.
    bool whileReading = false;
    Error error;
};

// Sends body with the content type; at most 1 MiB of answer is read.
// Connects within 30 s, and gives up after 60 s in all.
Result<PostReply> httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                           PostFailure* failure = nullptr);

} // namespace tarnel::ai
