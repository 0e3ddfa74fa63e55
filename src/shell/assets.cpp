/*
 * Looks up a request path among the files embedded in the executable and pairs its bytes with a
 * MIME type chosen by the path's ending.
 */
#include "shell/assets.h"

#include <string>

namespace tarnel::shell {
namespace {

const char* mimeTypeFor(std::string_view path)
{
    struct Entry {
        std::string_view ext;
        const char* type;
    };
    static constexpr Entry types[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    // The size check comes first because substr throws when its start lies past the end. The
    // comparison is case-sensitive, so "logo.PNG" gets the fallback type.
    for (const auto& e : types)
        if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) return e.type;
    return "application/octet-stream";
}

} // namespace

std::optional<Asset> findAsset(std::span<const EmbeddedFile> files, std::string_view path)
{
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    // The path must match in full. The Asset only views the bytes, so the embedded data has to
    // outlive it.
    for (const auto& f : files)
        if (f.path == path) return Asset{f.data, mimeTypeFor(path)};
    return std::nullopt;
}

} // namespace tarnel::shell
