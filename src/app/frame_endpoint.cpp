/*
 * Answers each frame request with one encoded desktop update. The handler checks the key before it
 * looks at the query, so a caller without it gets the same 403 whatever it asks for. A valid
 * request moves to a detached thread, which blocks in GetFrameUpdate and then replies.
 */
#include "app/frame_endpoint.h"

#include "base/log.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace tarnel::app {

std::string newFrameKey()
{
    unsigned char b[24];
    if (RAND_bytes(b, sizeof b) != 1) std::abort(); // no random source: nothing sound can follow
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    // Each byte gives two hex digits, high half first: 0xA7 becomes "a7", and 24 bytes make 48
    // characters.
    for (unsigned char c : b) {
        key += hex[c >> 4];
        key += hex[c & 15];
    }
    return key;
}

namespace {

template <class T>
std::optional<T> number(const std::optional<std::string>& text)
{
    if (!text || text->empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number in range: "12" passes, while "12x" stops early and is
    // refused, as is a value too large for T.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

bool keyMatches(const bridge::BinaryRequest& req, const std::string& key)
{
    auto it = req.headers.find(frameKeyHeader);
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides;
    // its running time does not reveal where they differ.
    return it != req.headers.end() && it->second.size() == key.size() &&
           CRYPTO_memcmp(it->second.data(), key.data(), key.size()) == 0;
}

} // namespace

bridge::BinaryEndpoint rdpFrameEndpoint(rdp::RDPService& service, std::string key)
{
    return [&service, key = std::move(key)](const bridge::BinaryRequest& req, bridge::BinaryReply reply) {
        if (!keyMatches(req, key)) return reply(bridge::BinaryResponse::refused(403));
        auto session = bridge::queryValue(req.query, "session");
        auto since = number<std::uint64_t>(bridge::queryValue(req.query, "since"));
        auto wait = number<int>(bridge::queryValue(req.query, "wait"));
        if (!session || !since || !wait || !service.GetSessionInfo(*session).ok())
            return reply(bridge::BinaryResponse::refused(404));
        // A thread per request: most of them sit in a wait of many seconds,
        // which would hold a pooled worker from everything else.
        std::thread([&service, session = std::move(*session), since = *since, wait = *wait, reply = std::move(reply)] {
            auto update = service.GetFrameUpdate(session, since, wait);
            if (!update.ok()) return reply(bridge::BinaryResponse::refused(404)); // ended meanwhile
            reply({200, "application/octet-stream", rdp::encodeBinary(*update)});
        }).detach();
    };
}

} // namespace tarnel::app
