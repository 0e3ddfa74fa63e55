#pragma once
// The copilot's client of the provider's Messages API. SendMessage posts the
// conversation and returns as soon as the provider has answered with a status;
// the reply's events then arrive on the returned queue, read by a thread of
// the client's own that ends with the stream (or on cancel, or after two
// minutes without a byte).

#include "ai/message.h"
#include "ai/stream_queue.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "settings/settings_service.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::ai {

class OAuthManager;

inline constexpr const char* defaultModel = "claude-sonnet-4-20250514";

struct SendOptions {
    // Once true, the request or the stream stops within about 100 ms.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // Told before each wait for a busy provider: the retry's number (from 1),
    // the wait, and a sentence for the user.
    std::function<void(int attempt, int delayMs, std::string reason)> onRetry;
};

class ClaudeClient {
public:
    // oauth may be null (API key only); it must outlive the client.
    ClaudeClient(settings::SettingsService& settings, OAuthManager* oauth);

    void SetAPIKey(std::string key);
    std::string Model() const;
    void SetModel(std::string model);

    // Posts the turns with the tools and the system prompt. A busy provider
    // (429, 503, 529) is asked again up to four times; a 401 on the OAuth
    // token refreshes it once. The queue gets text_delta, tool_use_start,
    // tool_use_delta, usage, done and error events and is closed at the end.
    // The reader waits while the queue is full: a consumer that stops
    // reading early closes the queue, which ends the stream.
    Result<std::shared_ptr<StreamQueue>> SendMessage(const std::vector<Message>& messages, const std::vector<Tool>& tools,
                                                     const std::string& system, const SendOptions& options = {});

private:
    struct Auth {
        std::vector<std::string> headers;
        bool oauth = false;
    };
    Result<Auth> setAuthHeader();

    settings::SettingsService& settings_;
    OAuthManager* oauth_;
    mutable Mutex mu_;
    std::string model_ GUARDED_BY(mu_) = defaultModel;
    SecretString apiKey_ GUARDED_BY(mu_);
};

} // namespace tarnel::ai
