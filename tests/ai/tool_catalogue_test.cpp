/*
 * Pins down the list of tools offered to a model: their names and order, the JSON schema of each
 * one's input, and the class each tool name falls into. The first test parses the schemas to check
 * their structure and compares two of them as exact text. The second goes through the same
 * catalogue, so a newly added tool is checked there too.
 */
#include "ai/tool_catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnel::ai {
namespace {

using nlohmann::json;

TEST(ToolCatalogue, SendsTheSixteenToolsInOrderWithValidSchemas)
{
    const std::vector<std::string> names{"terminal_write", "terminal_read", "terminal_cwd", "sftp_list", "sftp_read",
        "sftp_write", "rdp_screenshot", "rdp_click", "rdp_doubleclick", "rdp_type", "rdp_keypress", "rdp_scroll",
        "rdp_move", "list_sessions", "connect_ssh", "disconnect"};
    const auto& tools = ToolCatalogue();
    // Stops the test on a wrong count, since the loop and the fixed indexes below rely on it.
    ASSERT_EQ(tools.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(tools[i].Name, names[i]);
        // Malformed JSON makes parse throw, which fails the test.
        auto schema = json::parse(tools[i].InputSchema);
        EXPECT_EQ(schema["type"], "object");
        // Every required field is one of the properties.
        for (const auto& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r)) << names[i] << " " << r;
    }
    // Property order is part of what the model reads.
    EXPECT_EQ(tools[7].InputSchema,
        R"({"type":"object","properties":{"sessionId":{"type":"string","description":"The RDP session ID"},)"
        R"("x":{"type":"integer","description":"X coordinate in pixels"},)"
        R"("y":{"type":"integer","description":"Y coordinate in pixels"},)"
        R"("button":{"type":"string","description":"Mouse button to click","enum":["left","right","middle"],)"
        R"("default":"left"}},"required":["sessionId","x","y"]})");
    EXPECT_EQ(tools[13].InputSchema, R"({"type":"object","properties":{},"required":[]})");
    // The model reads a backslash and an n, not a line break.
    EXPECT_NE(tools[0].InputSchema.find(R"((include \\n for Enter))"), std::string::npos);
    EXPECT_EQ(json::parse(tools[14].InputSchema)["properties"]["connectionId"]["type"], "integer");
}

TEST(ToolCatalogue, EveryToolThatChangesSomethingHasAClassThatAsks)
{
    for (const auto& t : ToolCatalogue()) {
        bool reads = t.Name == "terminal_read" || t.Name == "sftp_list" || t.Name == "sftp_read" ||
                     t.Name == "rdp_screenshot" || t.Name == "list_sessions";
        // Checks both directions: a listed tool must be Read, and a tool that is not listed must
        // not be. A new read-only tool therefore has to be added to the list above.
        EXPECT_EQ(toolClassOf(t.Name) == ToolClass::Read, reads) << t.Name;
    }
    // terminal_cwd sounds like a read, but it belongs with the terminal tools.
    EXPECT_EQ(toolClassOf("terminal_cwd"), ToolClass::Terminal);
    EXPECT_EQ(toolClassOf("sftp_write"), ToolClass::Files);
    EXPECT_EQ(toolClassOf("rdp_move"), ToolClass::Desktop);
    EXPECT_EQ(toolClassOf("disconnect"), ToolClass::Sessions);
    EXPECT_EQ(toolClassName(ToolClass::Desktop), "desktop");
}

} // namespace
} // namespace tarnel::ai
