#pragma once
// The page's binary way to follow a remote desktop: GET
// tarnel://app/rdp/frames?session=<id>&since=<seq>&wait=<ms> with the
// per-start key in the X-Tarnel-Key header answers the update as bytes
// (rdp::encodeBinary). Only the page learns the key (RDPFrameKey), so nothing
// else that can reach the scheme reads a desktop.

#include "bridge/binary_endpoint.h"
#include "rdp/rdp_service.h"

#include <string>

namespace tarnel::app {

inline constexpr const char* frameEndpointPath = "/rdp/frames";
inline constexpr const char* frameKeyHeader = "x-tarnel-key";

// A fresh random key, for one start of the program.
std::string newFrameKey();

// Refuses a wrong or missing key with 403, and a missing member or a session
// that does not exist with 404. The wait happens on a thread of its own.
// The service outlives every request.
bridge::BinaryEndpoint rdpFrameEndpoint(rdp::RDPService& service, std::string key);

} // namespace tarnel::app
