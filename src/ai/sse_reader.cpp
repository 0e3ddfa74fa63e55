#include "ai/sse_reader.h"

#include "ai/json_fields.h"
#include "base/log.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace tarnel::ai {
namespace {

// The payload as JSON, or the parser's complaint.
std::optional<nlohmann::json> parse(std::string_view data, std::string& error)
{
    try {
        return nlohmann::json::parse(data);
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

} // namespace

SSEReader::SSEReader(std::function<bool(StreamEvent)> put) : put_(std::move(put)) {}

Status SSEReader::feed(std::string_view bytes)
{
    while (!stopped_ && !bytes.empty()) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            if (pending_.size() + bytes.size() > maxLine - 1) {
                stopped_ = true;
                return Error("event stream line longer than " + std::to_string(maxLine) + " bytes");
            }
            pending_.append(bytes);
            return ok();
        }
        if (pending_.size() + lf > maxLine - 1) {
            stopped_ = true;
            return Error("event stream line longer than " + std::to_string(maxLine) + " bytes");
        }
        if (pending_.empty()) {
            line(bytes.substr(0, lf));
        } else {
            pending_.append(bytes.substr(0, lf));
            std::string whole = std::move(pending_);
            pending_.clear();
            line(whole);
        }
        bytes.remove_prefix(lf + 1);
    }
    return ok();
}

Status SSEReader::finish()
{
    if (!stopped_ && !pending_.empty()) {
        std::string last = std::move(pending_);
        pending_.clear();
        line(last);
    }
    return ok();
}

void SSEReader::line(std::string_view text)
{
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return;
    if (text.starts_with("event: ")) {
        event_ = text.substr(7);
    } else if (text.starts_with("data: ")) {
        dispatch(text.substr(6));
    }
    // Comments, "id:", "retry:" and anything else carry nothing for us.
}

void SSEReader::put(StreamEvent e)
{
    if (!put_(std::move(e))) stopped_ = true;
}

void SSEReader::dispatch(std::string_view data)
{
    if (event_ == "content_block_start") {
        std::string error;
        auto j = parse(data, error);
        if (!j) {
            log::warn("failed to parse content_block_start", {{"error", error}});
            return;
        }
        auto block = j->is_object() ? j->value("content_block", nlohmann::json::object()) : nlohmann::json::object();
        auto type = stringMember(block, "type");
        if (type == "tool_use") {
            toolID_ = stringMember(block, "id");
            toolName_ = stringMember(block, "name");
            put({.Type = "tool_use_start", .ToolName = toolName_, .ToolID = toolID_});
        } else if (type == "text") {
            auto text = stringMember(block, "text");
            if (!text.empty()) put({.Type = "text_delta", .Data = std::move(text)});
        }
    } else if (event_ == "content_block_delta") {
        std::string error;
        auto j = parse(data, error);
        if (!j) {
            log::warn("failed to parse content_block_delta", {{"error", error}});
            return;
        }
        auto delta = j->is_object() ? j->value("delta", nlohmann::json::object()) : nlohmann::json::object();
        auto type = stringMember(delta, "type");
        if (type == "text_delta") {
            put({.Type = "text_delta", .Data = stringMember(delta, "text")});
        } else if (type == "input_json_delta") {
            put({.Type = "tool_use_delta", .Data = stringMember(delta, "partial_json"), .ToolName = toolName_, .ToolID = toolID_});
        }
    } else if (event_ == "message_delta") {
        put({.Type = "done", .Data = std::string(data)});
    } else if (event_ == "message_stop") {
        ended_ = stopped_ = true;
    } else if (event_ == "error") {
        put({.Type = "error", .Data = std::string(data)});
        ended_ = stopped_ = true;
    } else if (event_ == "message_start") {
        auto j = nlohmann::json::parse(data, nullptr, false);
        if (j.is_object()) {
            auto message = j.find("message");
            if (message != j.end() && message->is_object()) {
                auto usage = message->find("usage");
                if (usage != message->end() && usage->is_object()) put({.Type = "usage", .Data = usage->dump()});
            }
        }
    }
}

} // namespace tarnel::ai
