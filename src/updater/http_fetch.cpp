/*
 * Runs blocking HTTP requests through libcurl, one new handle for each. Both fetch and fetchStream
 * put a Transfer on their stack, let prepare set up the handle, and run it; onWrite then receives
 * the body and either collects it or passes it to the callbacks. A callback cannot return an error
 * through libcurl, so onWrite records the reason in the Transfer and aborts. The callers therefore
 * look at the Transfer before libcurl's own result code.
 */
#include "updater/http_fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnel::updater {

namespace {

// curl_global_init is not thread-safe in every libcurl build, so first requests made at the same
// time wait here for a single call.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and its header list. It is kept on the heap and must not be moved or copied once
// prepared, since libcurl holds the address of errbuf.
struct Easy {
    CURL* h = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Easy()
    {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// What the callbacks share with the call that runs the transfer.
struct Transfer {
    const StreamCallbacks* callbacks = nullptr;
    CURL* h = nullptr;
    bool statusSeen = false;
    bool refused = false;           // onStatus said no
    std::optional<Error> failure;   // onData failed, or the body is too large
    std::string* body = nullptr;    // whole-body mode
    std::size_t maxBody = 0;
    std::uint64_t received = 0;
};

// Returning a count other than n makes libcurl stop with a write error; 0 is used for that, after
// the reason is recorded.
std::size_t onWrite(char* data, std::size_t, std::size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->body) {
        // Checked before appending, so the body never exceeds the limit: with maxBody 10 and 8
        // bytes held, a block of 2 fits and one of 3 fails.
        if (t->body->size() + n > t->maxBody) {
            t->failure = Error("response larger than " + std::to_string(t->maxBody) + " bytes");
            return 0;
        }
        t->body->append(data, n);
        return n;
    }
    if (!t->statusSeen) {
        t->statusSeen = true;
        long status = 0;
        curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
        if (t->callbacks->onStatus && !t->callbacks->onStatus(status)) {
            t->refused = true;
            return 0;
        }
    }
    if (t->callbacks->onData) {
        if (auto st = t->callbacks->onData(std::string_view(data, n)); !st.ok()) {
            t->failure = std::move(st).error();
            return 0;
        }
    }
    t->received += n;
    if (t->callbacks->onProgress) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl reports -1 for an unknown length, which is passed on as 0.
        if (!t->callbacks->onProgress(t->received, length > 0 ? static_cast<std::uint64_t>(length) : 0)) {
            t->failure = Error("download cancelled");
            return 0;
        }
    }
    return n;
}

Result<std::unique_ptr<Easy>> prepare(const FetchRequest& r, Transfer& t)
{
    globalInit();
    auto e = std::make_unique<Easy>();
    e->h = curl_easy_init();
    if (!e->h) return Error("cannot start an HTTP request");
    t.h = e->h;
    for (const auto& h : r.headers) {
        // On failure the append returns null and leaves the old list intact, so e->headers is
        // replaced only on success and Easy can still free it.
        auto* next = curl_slist_append(e->headers, h.c_str());
        if (!next) return Error("cannot add a request header");
        e->headers = next;
    }
    CURL* h = e->h;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e->errbuf);
    if (curl_easy_setopt(h, CURLOPT_URL, r.url.c_str()) != CURLE_OK) return Error("malformed address " + r.url);
    // Only web addresses, also after a redirect (no file://, no other schemes).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Package registries answer downloads with a redirect to their storage.
    // libcurl drops a custom Authorization header when a redirect leaves the
    // host (CURLOPT_UNRESTRICTED_AUTH stays off), so the token stays home.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarnel-Updater");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e->headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.limits.connect.count()));
    // Less than one byte a second over the stall time ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.limits.stall.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(r.limits.total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    // libcurl keeps only the pointer, so the Transfer has to outlive the perform call.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    return e;
}

Error transferError(CURLcode rc, const Easy& e, const FetchRequest& r)
{
    // Connect, stall and total timeouts share one result code; only the message text tells a stall
    // apart. With other wording the error falls through to libcurl's own text.
    if (rc == CURLE_OPERATION_TIMEDOUT && std::string_view(e.errbuf).starts_with("Operation too slow"))
        return Error("no data received for " + std::to_string(r.limits.stall.count()) + " s");
    std::string text = e.errbuf[0] ? e.errbuf : curl_easy_strerror(rc);
    return Error(text);
}

} // namespace

Result<FetchResponse> fetch(const FetchRequest& request, std::size_t maxBody)
{
    FetchResponse out;
    Transfer t;
    t.body = &out.body;
    t.maxBody = maxBody;
    auto e = TRY(prepare(request, t));
    CURLcode rc = curl_easy_perform(e->h);
    // An oversized body also leaves a write error in rc, so the precise reason goes first. An HTTP
    // status such as 404 is no failure here: the caller must check out.status.
    if (t.failure) return *t.failure;
    if (rc != CURLE_OK) return transferError(rc, *e, request);
    curl_easy_getinfo(e->h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

Result<long> fetchStream(const FetchRequest& request, const StreamCallbacks& callbacks)
{
    Transfer t;
    t.callbacks = &callbacks;
    auto e = TRY(prepare(request, t));
    CURLcode rc = curl_easy_perform(e->h);
    long status = 0;
    curl_easy_getinfo(e->h, CURLINFO_RESPONSE_CODE, &status);
    // A refusal by onStatus is returned as a status, not an error, although rc reports a failed
    // write; the caller has to judge the number.
    if (t.refused) return status;
    if (t.failure) return *t.failure;
    if (rc != CURLE_OK) return transferError(rc, *e, request);
    // An empty body never reached the write callback.
    if (!t.statusSeen && callbacks.onStatus && !callbacks.onStatus(status)) return status;
    return status;
}

std::string originOf(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // Without flags, libcurl does not guess a scheme, so "feed.example" alone gives "".
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out = std::string(scheme) + "://" + host + ":" + port;
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // If an earlier part failed, the later pointers are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

} // namespace tarnel::updater
