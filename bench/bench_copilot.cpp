// The copilot's own costs, against a stand-in provider on loopback that
// speaks the Messages API's streamed events:
// - the time from the provider's first byte of text to the "copilot:event"
//   that carries it reaching the window layer (the back end's share of what
//   a user waits for);
// - the engine's memory with 10 conversations of 200 messages each, all
//   read as the agent loop reads them.
// Prints RESULT lines (see CMakeLists.txt); never fails on time.

#include "app/bindings.h"
#include "app/tarnel_app.h"
#include "base/log.h"
#include "support/temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace tarnel;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

long rssKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The window layer: notes when the first text event of an exchange arrives.
struct Page : bridge::EventSink {
    void emit(std::string name, std::string value) override
    {
        if (name != "copilot:event" || firstText.load() != Clock::time_point{}.time_since_epoch().count()) return;
        if (value.find("\"kind\":\"text\"") == std::string::npos) return;
        firstText.store(Clock::now().time_since_epoch().count());
    }
    std::atomic<Clock::rep> firstText{0};
};

std::string sseEvent(const std::string& name, const json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; }

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    testing::ScopedEnv home{"HOME", dir.path().c_str()};
    testing::ScopedEnv profile{"USERPROFILE", ""};
    log::setOutput(nullptr);

    // The provider: the head of the reply at once, the first text 20 ms later
    // (stamped just before it is written), then the rest.
    httplib::Server server;
    std::atomic<Clock::rep> textSent{0};
    server.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
            std::string head = sseEvent("message_start", {{"type", "message_start"},
                {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
                sseEvent("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                    {"content_block", {{"type", "text"}, {"text", ""}}}});
            sink.write(head.data(), head.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string text = sseEvent("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", "Hello"}}}});
            textSent.store(Clock::now().time_since_epoch().count());
            sink.write(text.data(), text.size());
            std::string tail = sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                sseEvent("message_delta", {{"type", "message_delta"}, {"usage", {{"output_tokens", 5}}}}) +
                sseEvent("message_stop", {{"type", "message_stop"}});
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto app = app::TarnelApp::New("bench").value();
    Page page;
    app->SetShellApp(&page);
    (void)app->CreateVault("bench-master-password");
    (void)app->Settings().Set("ai_api_url", "http://127.0.0.1:" + std::to_string(port));
    std::filesystem::create_directories(std::filesystem::path(dir.path()) / ".claude");
    std::ofstream(std::filesystem::path(dir.path()) / ".claude" / ".credentials.json")
        << json{{"claudeAiOauth", {{"accessToken", "bench"}, {"refreshToken", "bench"},
                                      {"expiresAt", (std::time(nullptr) + 3600) * 1000LL}}}}.dump();
    (void)app->ImportClaudeCodeToken();

    auto& copilot = app->Copilot();
    auto conv = copilot.NewConversation().value();
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        page.firstText.store(0);
        auto r = copilot.SendMessage(conv, "ping " + std::to_string(i));
        if (!r.ok()) {
            std::fprintf(stderr, "exchange failed: %s\n", r.error().message().c_str());
            return 1;
        }
        if (i == 0) continue; // the first one opens the connection
        micros.push_back((page.firstText.load() - textSent.load()) / 1000.0);
    }
    std::sort(micros.begin(), micros.end());
    double median = micros.empty() ? 0 : micros[micros.size() / 2];
    double p99 = micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::printf("RESULT\tcopilot first text to page, median\t%.2f\tms\t< 5 ms\t-\n", median / 1000.0);
    std::printf("RESULT\tcopilot first text to page, p99\t%.2f\tms\t< 5 ms\t-\n", p99 / 1000.0);

    // 10 conversations of 200 messages (a command and its output, a few
    // hundred bytes each), every history read as a request would.
    ai::ConversationManager store(app->database().shared_from_this());
    long before = rssKiB();
    for (int c = 0; c < 10; ++c) {
        auto id = copilot.NewConversation().value();
        for (int m = 0; m < 200; ++m) {
            ai::Message msg;
            msg.Role = m % 2 ? "assistant" : "user";
            msg.Content.push_back(ai::ContentBlock::text(std::string(400, 'a' + m % 26)));
            // Straight to the store: the point is what the engine holds, not the provider.
            if (auto st = store.AddMessage(id, msg); !st.ok()) return 1;
        }
        (void)copilot.GetMessages(id);
    }
    (void)copilot.ListConversations();
    long after = rssKiB();
    std::printf("RESULT\tcopilot memory, 10 conversations of 200 messages\t%.1f\tMiB\t-\t-\n", (after - before) / 1024.0);

    app.reset();
    server.stop();
    serving.join();
    return 0;
}
