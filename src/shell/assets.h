#pragma once
// The page's built files, held inside the executable.

#include "base/embedded.h"

#include <optional>
#include <span>
#include <string_view>

namespace tarnel::shell {

std::span<const EmbeddedFile> frontendFiles();

struct Asset {
    std::string_view data;
    const char* mimeType;
};

// The file for a request path ("/" is "index.html"); nothing when absent.
std::optional<Asset> findAsset(std::span<const EmbeddedFile> files, std::string_view path);

} // namespace tarnel::shell
