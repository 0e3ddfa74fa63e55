#include "ai/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarnel::ai {
namespace {

constexpr std::size_t maxReply = 1 << 20;

struct Reading {
    std::string* body = nullptr;
    bool statusSeen = false;
    bool tooLarge = false;
};

std::size_t postHeader(char*, std::size_t, std::size_t n, void* user)
{
    static_cast<Reading*>(user)->statusSeen = true;
    return n;
}

std::size_t postWrite(char* data, std::size_t, std::size_t n, void* user)
{
    auto* r = static_cast<Reading*>(user);
    if (r->body->size() + n > maxReply) {
        r->tooLarge = true;
        return 0;
    }
    r->body->append(data, n);
    return n;
}

} // namespace

Result<PostReply> httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                           PostFailure* failure)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto fail = [&](bool whileReading, Error e) -> Error {
        if (failure) *failure = {whileReading, e};
        return e;
    };

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail(false, Error("cannot start an HTTP request"));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (std::string line : {"Content-Type: " + contentType, std::string("Accept: application/json"), std::string("Expect:")}) {
        auto* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail(false, Error("cannot add a request header"));
        (void)headers.release();
        headers.reset(next);
    }

    PostReply reply;
    Reading reading{&reply.body};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return fail(false, Error("malformed address " + url));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would carry the code or the refresh token somewhere else.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarnel");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, postHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reading);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, postWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reading);

    CURLcode rc = curl_easy_perform(c);
    if (reading.tooLarge) return fail(true, Error("answer larger than " + std::to_string(maxReply) + " bytes"));
    if (rc != CURLE_OK) return fail(reading.statusSeen, Error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

} // namespace tarnel::ai
