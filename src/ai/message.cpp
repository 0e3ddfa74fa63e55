#include "ai/message.h"

#include <nlohmann/json.hpp>

namespace tarnel::ai {

ContentBlock ContentBlock::text(std::string text)
{
    ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    return b;
}

ContentBlock ContentBlock::image(std::string mediaType, std::string base64)
{
    ContentBlock b;
    b.Type = "image";
    b.Source = ImageSource{"base64", std::move(mediaType), std::move(base64)};
    return b;
}

ContentBlock ContentBlock::toolUse(std::string id, std::string name, std::string inputJSON)
{
    ContentBlock b;
    b.Type = "tool_use";
    b.ID = std::move(id);
    b.Name = std::move(name);
    b.Input = std::move(inputJSON);
    return b;
}

ContentBlock ContentBlock::toolResult(std::string toolUseID, std::vector<ContentBlock> content, bool isError)
{
    ContentBlock b;
    b.Type = "tool_result";
    b.ToolUseID = std::move(toolUseID);
    b.Content = std::move(content);
    b.IsError = isError;
    return b;
}

void to_json(nlohmann::json& j, const ImageSource& s)
{
    j = nlohmann::json{{"type", s.Type}, {"media_type", s.MediaType}, {"data", s.Data}};
}

void from_json(const nlohmann::json& j, ImageSource& s)
{
    s.Type = j.value("type", "");
    s.MediaType = j.value("media_type", "");
    s.Data = j.value("data", "");
}

void to_json(nlohmann::json& j, const ContentBlock& b)
{
    j = nlohmann::json::object();
    j["type"] = b.Type;
    if (!b.Text.empty())
        j["text"] = b.Text;
    if (b.Source)
        j["source"] = *b.Source;
    if (!b.ID.empty())
        j["id"] = b.ID;
    if (!b.Name.empty())
        j["name"] = b.Name;
    if (!b.Input.empty()) {
        // Raw JSON embedded as it came; text that does not parse is kept as
        // a string rather than lost.
        auto parsed = nlohmann::json::parse(b.Input, nullptr, false);
        j["input"] = parsed.is_discarded() ? nlohmann::json(b.Input) : std::move(parsed);
    }
    if (!b.ToolUseID.empty())
        j["tool_use_id"] = b.ToolUseID;
    if (!b.Content.empty())
        j["content"] = b.Content;
    if (b.IsError)
        j["is_error"] = true;
}

void from_json(const nlohmann::json& j, ContentBlock& b)
{
    b = ContentBlock{};
    b.Type = j.value("type", "");
    b.Text = j.value("text", "");
    if (auto it = j.find("source"); it != j.end() && it->is_object())
        b.Source = it->get<ImageSource>();
    b.ID = j.value("id", "");
    b.Name = j.value("name", "");
    if (auto it = j.find("input"); it != j.end() && !it->is_null())
        b.Input = it->dump();
    b.ToolUseID = j.value("tool_use_id", "");
    if (auto it = j.find("content"); it != j.end()) {
        if (it->is_array())
            b.Content = it->get<std::vector<ContentBlock>>();
        else if (it->is_string()) // the provider also accepts a plain text result
            b.Content.push_back(ContentBlock::text(it->get<std::string>()));
    }
    b.IsError = j.value("is_error", false);
}

void to_json(nlohmann::json& j, const Message& m)
{
    j = nlohmann::json{{"role", m.Role}, {"content", m.Content}};
}

void from_json(const nlohmann::json& j, Message& m)
{
    m.Role = j.value("role", "");
    m.Content.clear();
    if (auto it = j.find("content"); it != j.end() && it->is_array())
        m.Content = it->get<std::vector<ContentBlock>>();
}

void to_json(nlohmann::json& j, const Tool& t)
{
    auto schema = nlohmann::json::parse(t.InputSchema, nullptr, false);
    j = nlohmann::json{{"name", t.Name}, {"description", t.Description},
        {"input_schema", schema.is_discarded() ? nlohmann::json::object() : schema}};
}

void to_json(nlohmann::json& j, const StreamEvent& e)
{
    j = nlohmann::json{{"type", e.Type}, {"data", e.Data}};
    if (!e.ToolName.empty())
        j["tool_name"] = e.ToolName;
    if (!e.ToolID.empty())
        j["tool_id"] = e.ToolID;
    if (!e.ToolInput.empty())
        j["tool_input"] = e.ToolInput;
}

} // namespace tarnel::ai
