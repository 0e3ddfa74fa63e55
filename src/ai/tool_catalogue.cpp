/*
 * Builds the fixed list of tools offered to the model and sorts tool names into classes by what a
 * call can change. ToolCatalogue fills the list on first use through build, which composes every
 * input schema from Field entries with schema. toolClassOf compares names on its own and does not
 * consult the list, so adding or renaming a tool means changing both.
 */
#include "ai/tool_catalogue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tarnel::ai {

namespace {

using nlohmann::ordered_json;

// One property of an input schema. The pointers are not copied, so they must refer to text that
// lives as long as the Field, as string literals do.
struct Field {
    const char* name;
    const char* type;
    bool required;
    const char* description;
    ordered_json extra = ordered_json::object(); // default, enum
};

// Returns the schema as JSON text. An optional "lines" field with a default of 50 becomes a
// property with type, description and default, and is absent from the required list. ordered_json
// keeps the properties in the order given here.
std::string schema(std::initializer_list<Field> fields)
{
    // Both start as typed empty containers, so a tool without input gets {} and [] where an
    // untouched value would be written as null.
    ordered_json props = ordered_json::object();
    ordered_json required = ordered_json::array();
    for (const auto& f : fields) {
        ordered_json p = {{"type", f.type}, {"description", f.description}};
        // Merged after type and description, so an extra entry of the same name would replace
        // them.
        for (auto& [k, v] : f.extra.items()) p[k] = v;
        props[f.name] = std::move(p);
        if (f.required) required.push_back(f.name);
    }
    return ordered_json{{"type", "object"}, {"properties", props}, {"required", required}}.dump();
}

// The three session fields share the key sessionId and differ only in the description. As
// namespace-scope objects they are built during static initialization, so ToolCatalogue should
// first be called after that.
const Field sshSession{"sessionId", "string", true, "The SSH session ID"};
const Field sftpSession{"sessionId", "string", true, "The SSH/SFTP session ID"};
const Field rdpSession{"sessionId", "string", true, "The RDP session ID"};
const Field xField{"x", "integer", true, "X coordinate in pixels"};
const Field yField{"y", "integer", true, "Y coordinate in pixels"};

// Defaults given here only inform the model. The router applies its own for missing input (50
// lines, 3 clicks, the left button), so the two must be changed together.
std::vector<Tool> build()
{
    return {
        {"terminal_write",
            "Type text into an active SSH terminal session. Use this to execute commands by including a trailing "
            "newline character.",
            schema({sshSession, {"text", "string", true, "Text to type into the terminal (include \\n for Enter)"}})},
        {"terminal_read",
            "Read recent output from an SSH terminal session. Returns the last N lines from the terminal buffer.",
            schema({sshSession, {"lines", "integer", false, "Number of recent lines to return (default 50)",
                                    {{"default", 50}}}})},
        {"terminal_cwd", "Get the current working directory of an SSH terminal session by executing pwd.",
            schema({sshSession})},
        {"sftp_list", "List files and directories at a remote path via SFTP.",
            schema({sftpSession, {"path", "string", true, "Remote directory path to list"}})},
        {"sftp_read", "Read the contents of a remote file via SFTP. Limited to files under 5MB.",
            schema({sftpSession, {"path", "string", true, "Remote file path to read"}})},
        {"sftp_write", "Write content to a remote file via SFTP. Creates or overwrites the file.",
            schema({sftpSession, {"path", "string", true, "Remote file path to write"},
                {"content", "string", true, "File content to write"}})},
        {"rdp_screenshot", "Capture a screenshot of the current RDP desktop. Returns a base64 JPEG image.",
            schema({rdpSession})},
        {"rdp_click", "Click at a specific position on the RDP desktop.",
            schema({rdpSession, xField, yField,
                {"button", "string", false, "Mouse button to click",
                    {{"enum", {"left", "right", "middle"}}, {"default", "left"}}}})},
        {"rdp_doubleclick", "Double-click at a specific position on the RDP desktop.",
            schema({rdpSession, xField, yField})},
        {"rdp_type",
            "Type text into the focused element on the RDP desktop. Uses clipboard paste for reliability.",
            schema({rdpSession, {"text", "string", true, "Text to type"}})},
        {"rdp_keypress", "Press a key or key combination on the RDP desktop (e.g., 'Enter', 'Tab', 'Ctrl+C').",
            schema({rdpSession,
                {"key", "string", true, "Key name or combination (e.g., 'Enter', 'Ctrl+C', 'Alt+F4')"}})},
        {"rdp_scroll", "Scroll the mouse wheel at a position on the RDP desktop.",
            schema({rdpSession, xField, yField,
                {"direction", "string", true, "Scroll direction", {{"enum", {"up", "down"}}}},
                {"clicks", "integer", false, "Number of scroll clicks (default 3)", {{"default", 3}}}})},
        {"rdp_move", "Move the mouse cursor to a position on the RDP desktop without clicking.",
            schema({rdpSession, xField, yField})},
        {"list_sessions", "List all active SSH and RDP sessions with their IDs, connection info, and state.",
            schema({})},
        {"connect_ssh", "Open a new SSH connection to a saved connection by its ID.",
            schema({{"connectionId", "integer", true, "The saved connection ID from the connection manager"}})},
        {"disconnect", "Disconnect an active session.",
            schema({{"sessionId", "string", true, "The session ID to disconnect"}})},
    };
}

} // namespace

const std::vector<Tool>& ToolCatalogue()
{
    // Initialized on the first call, once even with several threads, and the returned reference
    // stays valid until the program ends.
    static const std::vector<Tool> tools = build();
    return tools;
}

// The comparison is exact and case-sensitive. A new tool that changes anything needs a line here,
// or it is treated as Read and runs without asking.
ToolClass toolClassOf(std::string_view name)
{
    if (name == "terminal_write" || name == "terminal_cwd") return ToolClass::Terminal; // both type into the shell
    if (name == "sftp_write") return ToolClass::Files;
    if (name == "rdp_click" || name == "rdp_doubleclick" || name == "rdp_type" || name == "rdp_keypress" ||
        name == "rdp_scroll" || name == "rdp_move")
        return ToolClass::Desktop;
    if (name == "connect_ssh" || name == "disconnect") return ToolClass::Sessions;
    // terminal_read, sftp_list, sftp_read, rdp_screenshot and list_sessions arrive here, as does
    // any unknown name.
    return ToolClass::Read;
}

std::string_view toolClassName(ToolClass c)
{
    // Without a default label, compilers can warn when a new class has no word yet. The return
    // after the switch serves only values outside the enumerators.
    switch (c) {
    case ToolClass::Read: return "read";
    case ToolClass::Terminal: return "terminal";
    case ToolClass::Files: return "files";
    case ToolClass::Desktop: return "desktop";
    case ToolClass::Sessions: return "sessions";
    }
    return "read";
}

} // namespace tarnel::ai
