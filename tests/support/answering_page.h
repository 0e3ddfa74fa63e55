#pragma once
// Stands in for the window's question dialogs: every "question:ask" is
// answered at once through the facade, as the user would (accept or cancel,
// and values for its fields), and kept for the test to look at.

#include "app/tarnel_app.h"
#include "bridge/event_queue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnel::testing {

struct AnsweringPage : bridge::EventSink {
    explicit AnsweringPage(app::TarnelApp& app) : app_(app) {}

    void emit(std::string name, std::string value) override
    {
        if (name != "question:ask") return;
        auto question = nlohmann::json::parse(value);
        bool yes;
        std::vector<std::string> values;
        {
            std::lock_guard lock(mu);
            asked.push_back(question);
            yes = accept;
            values = this->values;
        }
        (void)app_.AnswerQuestion(question["id"], yes, values);
    }

    // The value of a detail line of the last question ("" when absent).
    std::string detail(const std::string& label)
    {
        std::lock_guard lock(mu);
        if (asked.empty()) return {};
        for (const auto& d : asked.back()["details"])
            if (d["label"] == label) return d["value"];
        return {};
    }

    std::mutex mu;
    bool accept = true;
    std::vector<std::string> values;
    std::vector<nlohmann::json> asked;

private:
    app::TarnelApp& app_;
};

} // namespace tarnel::testing
