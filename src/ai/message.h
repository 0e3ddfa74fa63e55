#pragma once
// The records that travel to the AI provider's Messages API and are stored
// with a conversation: turns (Message), their pieces (ContentBlock), the tool
// catalogue's entries (Tool) and the items of a streamed reply (StreamEvent).
// The JSON uses the provider's snake case; a member that is empty is left out.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnel::ai {

// An image as the provider takes it: type "base64", a media type such as
// "image/jpeg", and the Base64 of the bytes. All three are always written.
struct ImageSource {
    std::string Type;
    std::string MediaType;
    std::string Data;
};

struct ContentBlock {
    // "text", "image", "tool_use" or "tool_result".
    std::string Type;
    std::string Text;
    std::optional<ImageSource> Source;
    // tool_use: the provider's id, the tool's name and its input as raw JSON
    // text, embedded unchanged ("" leaves it out).
    std::string ID;
    std::string Name;
    std::string Input;
    // tool_result: the id of the tool_use it answers, the result's blocks
    // (text, and images for screenshots) and whether the tool failed.
    std::string ToolUseID;
    std::vector<ContentBlock> Content;
    bool IsError = false;

    static ContentBlock text(std::string text);
    static ContentBlock image(std::string mediaType, std::string base64);
    static ContentBlock toolUse(std::string id, std::string name, std::string inputJSON);
    static ContentBlock toolResult(std::string toolUseID, std::vector<ContentBlock> content, bool isError);
};

struct Message {
    std::string Role; // "user" or "assistant"
    std::vector<ContentBlock> Content;
};

// One entry of the tool catalogue; the schema is JSON text embedded unchanged.
struct Tool {
    std::string Name;
    std::string Description;
    std::string InputSchema;
};

// One item of a streamed reply, in the order the provider sent it.
struct StreamEvent {
    // "text_delta", "tool_use_start", "tool_use_delta", "usage", "retry",
    // "done" or "error".
    std::string Type;
    std::string Data;
    std::string ToolName;
    std::string ToolID;
    std::string ToolInput;
};

void to_json(nlohmann::json& j, const ImageSource& s);
void from_json(const nlohmann::json& j, ImageSource& s);
void to_json(nlohmann::json& j, const ContentBlock& b);
void from_json(const nlohmann::json& j, ContentBlock& b);
void to_json(nlohmann::json& j, const Message& m);
void from_json(const nlohmann::json& j, Message& m);
void to_json(nlohmann::json& j, const Tool& t);
void to_json(nlohmann::json& j, const StreamEvent& e);

} // namespace tarnel::ai
