#pragma once
// Answers to the page's fetches of tarnel://app/<path> that carry bytes, not
// JSON: the shell hands each request to the endpoint registered for its path
// and sends back what the endpoint replies, whenever it replies. Nothing here
// knows the window system.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::bridge {

struct BinaryRequest {
    std::string query;                          // the text after '?', undecoded
    std::map<std::string, std::string> headers; // names in lower case
};

struct BinaryResponse {
    int status = 200;
    std::string contentType = "application/octet-stream";
    std::vector<std::uint8_t> body;

    // A refusal says nothing of why.
    static BinaryResponse refused(int status) { return {status, "text/plain", {}}; }
};

// Called exactly once, from any thread.
using BinaryReply = std::function<void(BinaryResponse)>;
// Called on the shell's thread; must not block it.
using BinaryEndpoint = std::function<void(const BinaryRequest&, BinaryReply)>;
using BinaryEndpoints = std::map<std::string, BinaryEndpoint>;

// A member of a query ("a=1&b=x%20y"), percent-decoded; nullopt when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

} // namespace tarnel::bridge
