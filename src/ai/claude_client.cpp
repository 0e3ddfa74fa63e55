/*
 * Posts a conversation to the provider with libcurl and streams the reply into a queue.
 * SendMessage builds the body once, then loops over fresh auth headers and one attempt, going
 * round again after a 401 or a busy answer. attempt shares a Transfer with a detached thread:
 * curl's callbacks on that thread record status and headers, feed a 200's body through the SSE
 * reader into the queue, and keep any other body as error text. Once a 200 is known the caller has
 * the queue, so later errors travel as events on it and not as a returned Error.
 */
#include "ai/claude_client.h"

#include "ai/oauth_manager.h"
#include "ai/provider_endpoints.h"
#include "ai/sse_reader.h"
#include "base/guarded.h"
#include "base/log.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

namespace tarnel::ai {
namespace {

constexpr const char* cancelledText = "cancelled by the user";
constexpr int maxRetries = 4;
constexpr int maxRetryAfterSeconds = 60;
// What is kept of a failed answer's body for the error text.
constexpr std::size_t maxErrorBody = 64 * 1024;

// The header lines are freed wiped: one of them carries the token or the key.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList()
    {
        // The text has to be wiped before curl_slist_free_all gives the memory back. These are
        // curl's own copies of the lines; SendMessage wipes the strings they were made from.
        for (auto* item = list; item; item = item->next)
            if (item->data) OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
        if (list) curl_slist_free_all(list);
    }
    bool add(const std::string& line)
    {
        // On failure curl returns null and leaves the old list alone, so list is replaced only on
        // success; otherwise the earlier lines would be lost to the destructor.
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// One request, shared by SendMessage, which waits for its status, and the
// thread that runs it and then reads the stream.
struct Transfer {
    CURL* easy = nullptr;
    HeaderList headers;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::shared_ptr<StreamQueue> queue;
    // reader and readError have no lock: attempt sets the reader up before the thread starts, and
    // from then on only that thread touches them.
    std::optional<SSEReader> reader;
    std::optional<Error> readError;

    Mutex mu;
    std::condition_variable changed;
    bool headed GUARDED_BY(mu) = false;   // the final status line and headers are in
    bool finished GUARDED_BY(mu) = false; // the thread is done with the transfer
    long status GUARDED_BY(mu) = 0;
    std::string retryAfter GUARDED_BY(mu);
    std::string errorBody GUARDED_BY(mu);
    std::optional<Error> failure GUARDED_BY(mu);
    bool cancelled GUARDED_BY(mu) = false;

    // The destructor's body runs before the members are destroyed, so the curl handle goes while
    // the headers, body and error buffer it points into still exist.
    ~Transfer()
    {
        if (easy) curl_easy_cleanup(easy);
    }

    bool cancelRequested() const { return cancel && cancel->load(); }
    long statusNow()
    {
        MutexLock lock(mu);
        return status;
    }
};

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// curl calls this once for each header line, the blank one that ends a block included. The unnamed
// size is always 1, so n is the length in bytes, and returning n means the line was accepted.
std::size_t onHeader(char* data, std::size_t, std::size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    MutexLock lock(t->mu);
    if (line.starts_with("HTTP/")) {
        // A new header block (after a 100 Continue, say) starts afresh.
        t->retryAfter.clear();
        return n;
    }
    // The blank line ends a header block. An interim status such as 100 is passed over; from 200
    // up the status is final. For a 200 this wakes attempt before any of the body has come.
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            t->status = status;
            t->headed = true;
            t->changed.notify_all();
        }
        return n;
    }
    auto colon = line.find(':');
    // Header names are compared without case, so "Retry-After: 5" and "retry-after: 5" both store
    // "5".
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "retry-after") {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        t->retryAfter = value;
    }
    return n;
}

std::size_t onWrite(char* data, std::size_t, std::size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    // statusNow lets go of mu before the reader is fed. Feeding can block on a full queue, and
    // attempt needs mu to hand that queue to its consumer, so holding it here could stop both for
    // good.
    if (t->statusNow() != 200) {
        MutexLock lock(t->mu);
        // Bytes past the limit are dropped but still reported as taken, so a long error page does
        // not abort the transfer and its status still gets through.
        if (t->errorBody.size() < maxErrorBody) t->errorBody.append(data, std::min(n, maxErrorBody - t->errorBody.size()));
        return n;
    }
    if (auto st = t->reader->feed(std::string_view(data, n)); !st.ok()) {
        t->readError = std::move(st).error();
        // Taking fewer bytes than offered makes curl end the transfer with a write error. run
        // finds the real cause in readError.
        return 0;
    }
    // message_stop, an error event or a consumer that went away: no need
    // for the rest.
    return t->reader->stopped() ? 0 : n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which run counts as a
    // cancel.
    return static_cast<Transfer*>(user)->cancelRequested() ? 1 : 0;
}

// Runs the transfer to its end on the calling thread (the reader thread).
void run(const std::shared_ptr<Transfer>& t)
{
    CURLcode rc = CURLE_OK;
    bool cancelled = false;
    CURLM* multi = curl_multi_init();
    if (!multi || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
    } else {
        // The multi loop rather than curl_easy_perform: it wakes every
        // 100 ms, so a cancel is seen also while nothing arrives.
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                rc = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (!running) {
                int left = 0;
                // The multi interface reports a transfer's result as a message, not as a return
                // value; without this loop a failed connection would look like CURLE_OK.
                while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                break;
            }
            if (t->cancelRequested()) {
                cancelled = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        // The easy handle must leave the multi handle before either is cleaned up, also when a
        // cancel broke the loop halfway.
        curl_multi_remove_handle(multi, t->easy);
    }
    if (multi) curl_multi_cleanup(multi);
    if (rc == CURLE_ABORTED_BY_CALLBACK) cancelled = true;

    // The error buffer has the more exact text when curl filled it; the general text for the code
    // is the substitute.
    std::string failureText = t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc);
    bool streaming = false;
    {
        MutexLock lock(t->mu);
        streaming = t->headed && t->status == 200;
    }
    if (streaming) {
        auto& reader = *t->reader;
        // The reader is told that the input is over only after a clean end; a cancelled or broken
        // transfer is reported below instead.
        if (!cancelled && rc == CURLE_OK) (void)reader.finish();
        if (!reader.ended()) {
            // At most one error is pushed, and only if the reader has not ended: a cancel comes
            // first, then a read error, then curl's own. A stop the reader asked for also shows up
            // as a curl write error, and the stopped() test keeps that from being reported.
            if (cancelled) t->queue->push({.Type = "error", .Data = cancelledText});
            else if (t->readError) t->queue->push({.Type = "error", .Data = t->readError->message()});
            else if (rc != CURLE_OK && !reader.stopped()) t->queue->push({.Type = "error", .Data = failureText});
        }
        // Closed on each way out of a streamed reply, because the consumer learns of the end only
        // from the queue.
        t->queue->close();
    }

    MutexLock lock(t->mu);
    t->finished = true;
    t->cancelled = cancelled;
    // A failure is kept only when no final headers came. If a refusal's body breaks off, attempt
    // still returns its status with the part that arrived.
    if (rc != CURLE_OK && !cancelled && !t->headed) t->failure = Error(failureText);
    t->changed.notify_all();
}

struct Outcome {
    std::shared_ptr<StreamQueue> queue; // set for a 200
    long status = 0;
    std::string body;
    std::string retryAfter;
};

// Starts one request and waits for its status. A 200 returns the queue the
// stream goes to; any other status returns the whole answer.
Result<Outcome> attempt(const std::string& url, const std::string& body, const std::vector<std::string>& authHeaders,
                        const SendOptions& options)
{
    static std::once_flag once;
    // curl's global setup has to come before any other curl call, and several threads may get here
    // at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Owned jointly with the reader thread, since attempt returns at a 200 while the thread goes
    // on streaming. Whichever lets go last frees it.
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return wrap("create request", Error("cannot start an HTTP request"));
    for (const std::string& line : {std::string("Content-Type: application/json"), std::string("anthropic-version: 2023-06-01")})
        if (!t->headers.add(line)) return wrap("create request", Error("cannot add a request header"));
    for (const auto& line : authHeaders)
        if (!t->headers.add(line)) return wrap("create request", Error("cannot add a request header"));
    // No "Expect: 100-continue" round trip before a long conversation.
    if (!t->headers.add("Expect:")) return wrap("create request", Error("cannot add a request header"));
    t->body = body;
    t->cancel = options.cancel;
    t->queue = std::make_shared<StreamQueue>();
    // The callback captures the queue and not t: the reader lives inside the Transfer, so a
    // captured t would make it own itself and never be freed. push's result tells the reader
    // whether to go on.
    t->reader.emplace([q = t->queue](StreamEvent e) { return q->push(std::move(e)); });

    CURL* c = t->easy;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK)
        return wrap("create request", Error("malformed address " + url));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx comes back like any other refused status, and the auth
    // header goes to no other address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarnel");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.list);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the bytes, so it must point into the Transfer's
    // own body and not at the caller's string. The size is given separately, so curl need not look
    // for a terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // No limit on the whole reply (a long answer streams for minutes), but
    // two minutes without a byte ends it.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get());

    try {
        std::thread([t] {
            // If run throws, attempt would otherwise wait forever and the queue would stay open. A
            // result that run has already recorded is left as it is.
            if (auto failed = runGuarded("AI reply reader", [&] { run(t); })) {
                t->queue->close();
                MutexLock lock(t->mu);
                if (!t->finished) {
                    t->finished = true;
                    t->failure = Error(*failed);
                    t->changed.notify_all();
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        return wrap("send request", Error(e.what()));
    }

    // A 200 ends the wait as soon as its headers are in. Any other status waits for the thread to
    // finish, so that errorBody holds all that is kept of the answer.
    MutexLock lock(t->mu);
    while (!(t->headed && t->status == 200) && !t->finished) t->changed.wait(lock.native());
    // Tested first, even if the thread has finished or was cancelled by now: after a 200 the
    // outcome is on the queue.
    if (t->headed && t->status == 200) return Outcome{.queue = t->queue};
    if (t->cancelled) return Error(cancelledText);
    if (t->failure) return wrap("send request", *t->failure);
    return Outcome{.status = t->status, .body = t->errorBody, .retryAfter = t->retryAfter};
}

bool busy(const Outcome& o)
{
    if (o.status == 429 || o.status == 503 || o.status == 529) return true;
    // The false argument makes a body that is not JSON come back as a discarded value instead of
    // throwing. The error type counts under any status, so a 500 with "overloaded_error" is busy
    // too.
    auto j = nlohmann::json::parse(o.body, nullptr, false);
    if (!j.is_object()) return false;
    auto error = j.find("error");
    if (error == j.end() || !error->is_object()) return false;
    auto type = error->find("type");
    return type != error->end() && (*type == "overloaded_error" || *type == "rate_limit_error");
}

// The wait before retry number n (from 1): what the provider asked for, or
// 1, 2, 4, 8 s.
int retryDelayMs(const Outcome& o, int n)
{
    // Fewer than six digits cannot overflow stoi. "5" gives 5000 ms and "120" is capped to 60000;
    // an HTTP date or an empty value falls through to the doubling wait, where n = 3 gives 1000 <<
    // 2 = 4000 ms.
    if (!o.retryAfter.empty() && std::all_of(o.retryAfter.begin(), o.retryAfter.end(), [](char c) { return c >= '0' && c <= '9'; }) && o.retryAfter.size() < 6)
        return std::min(std::stoi(o.retryAfter), maxRetryAfterSeconds) * 1000;
    return 1000 << (n - 1);
}

std::string secondsText(int ms)
{
    // 2000 gives "2 s" and 1500 gives "1.5 s".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    return buf;
}

// false when the user cancelled during the wait.
bool waitOrCancel(int ms, const std::shared_ptr<const std::atomic<bool>>& cancel)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cancel && cancel->load()) return false;
        auto left = until - std::chrono::steady_clock::now();
        // Sleeps in slices of at most 50 ms so that a cancel is noticed soon; the last slice is
        // only what is left.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !(cancel && cancel->load());
}

Error apiError(const Outcome& o)
{
    return Error("API returned " + std::to_string(o.status) + ": " + o.body);
}

} // namespace

ClaudeClient::ClaudeClient(settings::SettingsService& settings, OAuthManager* oauth) : settings_(settings), oauth_(oauth) {}

void ClaudeClient::SetAPIKey(std::string key)
{
    WipeOnExit wipe(key);
    MutexLock lock(mu_);
    apiKey_ = SecretString(key);
}

std::string ClaudeClient::Model() const
{
    MutexLock lock(mu_);
    return model_;
}

void ClaudeClient::SetModel(std::string model)
{
    MutexLock lock(mu_);
    model_ = std::move(model);
}

// Builds the auth lines anew for each attempt, so a token refreshed after a 401 is picked up. A
// stored OAuth token is preferred; if the manager cannot supply one, the API key takes over, and
// with neither the call fails. The oauth flag tells SendMessage whether a refresh could help.
Result<ClaudeClient::Auth> ClaudeClient::setAuthHeader()
{
    Auth auth;
    if (oauth_ && !settings_.Get("ai_access_token").value_or("").empty()) {
        auto token = oauth_->GetAccessToken();
        if (token.ok()) {
            WipeOnExit wipe(*token);
            auth.headers.push_back("Authorization: Bearer " + *token);
            // The provider refuses an OAuth bearer token without this flag.
            auth.headers.push_back("anthropic-beta: oauth-2025-04-20");
            auth.oauth = true;
            return auth;
        }
        log::warn("oauth token failed, falling back to api key", {{"error", token.error()}});
    }
    // Locked only now, so that mu_ is not held during GetAccessToken.
    MutexLock lock(mu_);
    if (!apiKey_.empty()) {
        auth.headers.push_back("x-api-key: " + std::string(apiKey_.view()));
        return auth;
    }
    return Error("no authentication method available — log in via OAuth or set an API key");
}

Result<std::shared_ptr<StreamQueue>> ClaudeClient::SendMessage(const std::vector<Message>& messages,
                                                               const std::vector<Tool>& tools, const std::string& system,
                                                               const SendOptions& options)
{
    // The stable prefix (system prompt, tools, the history up to the newest
    // turn) is marked for the provider's prompt cache. Only this copy is
    // marked, never the stored conversation.
    const nlohmann::json ephemeral = {{"type", "ephemeral"}};
    std::string body;
    // Read once, so a SetModel during the retries does not change this request.
    std::string model = Model();
    try {
        nlohmann::json request;
        request["model"] = model;
        nlohmann::json turns = messages;
        if (!turns.empty()) {
            auto& content = turns.back()["content"];
            if (content.is_array() && !content.empty()) content.back()["cache_control"] = ephemeral;
        }
        request["messages"] = std::move(turns);
        request["max_tokens"] = 8192;
        request["stream"] = true;
        if (!system.empty())
            request["system"] = nlohmann::json::array({{{"type", "text"}, {"text", system}, {"cache_control", ephemeral}}});
        if (!tools.empty()) {
            nlohmann::json list = tools;
            // A cache mark covers everything before it, so one on the last tool is enough for the
            // whole list.
            list.back()["cache_control"] = ephemeral;
            request["tools"] = std::move(list);
        }
        // dump throws on text that is not UTF-8, which ends the call here before anything is sent.
        body = request.dump();
    } catch (const nlohmann::json::exception& e) {
        return wrap("marshal request", Error(e.what()));
    }

    const std::string url = readEndpoints(settings_).messagesURL();
    log::info("sending message to the AI provider",
              {{"model", model}, {"messages", messages.size()}, {"tools", tools.size()}, {"bytes", body.size()}});

    int retries = 0;
    bool refreshed = false;
    for (;;) {
        if (options.cancel && options.cancel->load()) return Error(cancelledText);
        auto auth = TRY_WRAP(setAuthHeader(), "set auth header");
        auto outcome = attempt(url, body, auth.headers, options);
        // Wiped before any of the returns below; curl's copies are wiped by the Transfer.
        for (auto& h : auth.headers) secureWipe(h);
        if (!outcome.ok()) return std::move(outcome).error();
        if (outcome->queue) return outcome->queue;

        log::warn("AI provider refused the request", {{"status", outcome->status}});
        // At most one refresh per call, and it does not count as a retry. The flag is set first,
        // so a second 401, or a failed refresh, goes on to the checks below and is normally
        // returned as an API error.
        if (outcome->status == 401 && auth.oauth && !refreshed) {
            refreshed = true;
            auto st = oauth_->ForceRefresh();
            if (st.ok()) continue;
            log::warn("oauth refresh after 401 failed", {{"error", st.error()}});
        }
        // Without a usable Retry-After the four waits are 1, 2, 4 and 8 s, 15 s in all, before the
        // fifth busy answer is returned as an error.
        if (busy(*outcome) && retries < maxRetries) {
            ++retries;
            int delayMs = retryDelayMs(*outcome, retries);
            if (options.onRetry)
                options.onRetry(retries, delayMs,
                                "The AI service is busy (" + std::to_string(outcome->status) + "); trying again in " +
                                    secondsText(delayMs) + ".");
            if (!waitOrCancel(delayMs, options.cancel)) return Error(cancelledText);
            continue;
        }
        return apiError(*outcome);
    }
}

} // namespace tarnel::ai
