#pragma once
// A stand-in for the AI provider on loopback: the Messages API answering with
// server-sent events and the OAuth token endpoint, both over real HTTP
// (cpp-httplib). Each request takes the next scripted reply; the requests are
// kept for the test to read back.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <utility>
#include <vector>

namespace tarnel::testing {

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // extra response headers
    std::vector<std::string> chunks; // body pieces, sent in order (SSE text for /v1/messages)
    int delayMs = 0;                 // pause before each chunk
    bool cut = false;                // drop the connection after the chunks, mid-stream
    bool hold = false;               // after the chunks keep the stream open until release() or stop
    // When set, nothing is sent until it holds (the model "waits" for what
    // the test knows has happened, rather than for a while).
    std::function<bool()> when;
};

struct ReceivedRequest {
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The first value of a header, whatever the case of its name; "" when absent.
    std::string header(const std::string& name) const
    {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return "";
    }
    bool has(const std::string& name) const
    {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

class FakeProvider {
public:
    FakeProvider()
    {
        server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, messagesReplies_, messagesSeen_, "text/event-stream");
        });
        server_.Post("/v1/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, tokenReplies_, tokenSeen_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound means listening: a request made before the thread runs waits
        // in the backlog.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the server runs would be lost and the destructor
        // would wait for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeProvider()
    {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            cv_.notify_all();
        }
        server_.stop();
        thread_.join();
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // POST /v1/messages answers in order; none queued => 500.
    void queueMessages(ScriptedReply r)
    {
        std::lock_guard lock(mu_);
        messagesReplies_.push_back(std::move(r));
    }
    // POST /v1/oauth/token answers in order; none queued => 500.
    void queueToken(ScriptedReply r)
    {
        std::lock_guard lock(mu_);
        tokenReplies_.push_back(std::move(r));
    }

    std::vector<ReceivedRequest> messagesRequests() const
    {
        std::lock_guard lock(mu_);
        return messagesSeen_;
    }
    std::vector<ReceivedRequest> tokenRequests() const
    {
        std::lock_guard lock(mu_);
        return tokenSeen_;
    }

    // Ends held streams.
    void release()
    {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    // One event as the provider writes it.
    static std::string event(const std::string& name, const nlohmann::json& data)
    {
        return "event: " + name + "\ndata: " + data.dump() + "\n\n";
    }

    static std::string textReply(const std::string& text, int inputTokens = 10, int outputTokens = 5)
    {
        std::string out = messageStart(inputTokens);
        out += textBlock(0, text);
        out += messageEnd("end_turn", outputTokens);
        return out;
    }

    struct Call {
        std::string id, name, inputJSON;
    };
    static std::string toolReply(const std::vector<Call>& calls, const std::string& text = "", int inputTokens = 10,
                                 int outputTokens = 5)
    {
        std::string out = messageStart(inputTokens);
        int index = 0;
        if (!text.empty()) out += textBlock(index++, text);
        for (const auto& c : calls) {
            out += event("content_block_start",
                         {{"type", "content_block_start"},
                          {"index", index},
                          {"content_block",
                           {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", nlohmann::json::object()}}}});
            // The provider starts with an empty piece, then sends the input in
            // pieces that are not JSON on their own.
            std::vector<std::string> parts{""};
            for (auto& p : pieces(c.inputJSON)) parts.push_back(p);
            for (const auto& p : parts)
                out += event("content_block_delta", {{"type", "content_block_delta"},
                                                     {"index", index},
                                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
            out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
            ++index;
        }
        out += messageEnd("tool_use", outputTokens);
        return out;
    }

    static std::string errorEvent(const std::string& type, const std::string& message)
    {
        return event("error", {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
    }

    // Text cut into three pieces at character boundaries (UTF-8 sequences stay whole).
    static std::vector<std::string> pieces(const std::string& text)
    {
        std::vector<std::string> out;
        std::size_t step = std::max<std::size_t>(1, text.size() / 3), start = 0;
        while (start < text.size()) {
            std::size_t end = std::min(text.size(), start + step);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            out.push_back(text.substr(start, end - start));
            start = end;
        }
        return out;
    }

private:
    static std::string messageStart(int inputTokens)
    {
        return event("message_start",
                     {{"type", "message_start"},
                      {"message",
                       {{"id", "msg_fake"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "claude-sonnet-4-20250514"},
                        {"content", nlohmann::json::array()},
                        {"stop_reason", nullptr},
                        {"usage",
                         {{"input_tokens", inputTokens},
                          {"cache_creation_input_tokens", 0},
                          {"cache_read_input_tokens", 0},
                          {"output_tokens", 1}}}}}}) +
               event("ping", {{"type", "ping"}});
    }

    static std::string textBlock(int index, const std::string& text)
    {
        std::string out = event("content_block_start", {{"type", "content_block_start"},
                                                         {"index", index},
                                                         {"content_block", {{"type", "text"}, {"text", ""}}}});
        for (const auto& p : pieces(text))
            out += event("content_block_delta", {{"type", "content_block_delta"},
                                                 {"index", index},
                                                 {"delta", {{"type", "text_delta"}, {"text", p}}}});
        out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        return out;
    }

    static std::string messageEnd(const std::string& stopReason, int outputTokens)
    {
        return event("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", outputTokens}}}}) +
               event("message_stop", {{"type", "message_stop"}});
    }

    void serve(const httplib::Request& req, httplib::Response& res, std::deque<ScriptedReply>& replies,
               std::vector<ReceivedRequest>& seen, const char* streamType)
    {
        ScriptedReply reply;
        {
            std::lock_guard lock(mu_);
            ReceivedRequest r{req.path, {}, req.body};
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            seen.push_back(std::move(r));
            if (replies.empty()) {
                reply.status = 500;
                reply.chunks = {R"({"type":"error","error":{"type":"api_error","message":"no reply queued"}})"};
            } else {
                reply = std::move(replies.front());
                replies.pop_front();
            }
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
        const std::string type = reply.status == 200 ? streamType : "application/json";
        if (reply.delayMs == 0 && !reply.cut && !reply.hold && !reply.when) {
            std::string body;
            for (const auto& c : reply.chunks) body += c;
            res.set_content(body, type.c_str());
            return;
        }
        res.set_chunked_content_provider(type.c_str(), [this, reply](std::size_t, httplib::DataSink& sink) {
            while (reply.when) {
                {
                    std::unique_lock lock(mu_);
                    if (stopping_) return false;
                }
                if (reply.when()) break;
                std::unique_lock lock(mu_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; })) return false;
            }
            for (const auto& c : reply.chunks) {
                if (reply.delayMs > 0) {
                    std::unique_lock lock(mu_);
                    if (cv_.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return stopping_; }))
                        return false;
                }
                if (!sink.write(c.data(), c.size())) return false;
            }
            // false ends the connection without the closing chunk: the
            // client sees the body cut short.
            if (reply.cut) return false;
            if (reply.hold) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return released_ || stopping_; });
            }
            sink.done();
            return true;
        });
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ScriptedReply> messagesReplies_, tokenReplies_;
    std::vector<ReceivedRequest> messagesSeen_, tokenSeen_;
    bool released_ = false;
    bool stopping_ = false;
};

} // namespace tarnel::testing
