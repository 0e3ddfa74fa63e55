/*
 * Compares log records with their exact text: time, level, message and key=value attributes on one
 * line. Values holding blanks, quotes, equals signs or control characters must come out quoted and
 * escaped, so that the fields can still be told apart.
 */
#include "base/log.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarnel::log {
namespace {

TEST(Log, RecordIsOneLineOfTimeLevelMessageAndAttributes)
{
    std::string line = formatRecord(Level::Warn, "failed to seed themes",
        {{"error", Error("database is locked")}, {"count", 3}, {"path", "/tmp/x"}, {"ok", true}});
    // The time differs on each run, so it is matched by its shape and the rest literally.
    std::regex shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=WARN msg="failed to seed themes" error="database is locked" count=3 path=/tmp/x ok=true\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Log, ValuesThatCouldBreakTheLineAreQuotedAndEscaped)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "v=\"\""},
        {"a b", "v=\"a b\""},
        {"k=v", "v=\"k=v\""},
        {"say \"hi\"", "v=\"say \\\"hi\\\"\""},
        {"two\nlines", "v=\"two\\nlines\""},
        {"bell\x07", "v=\"bell\\x07\""},
        {"plain", "v=plain"},
    };
    for (auto [value, expected] : cases) {
        std::string line = formatRecord(Level::Info, "m", {{"v", value}});
        EXPECT_NE(line.find(std::string(" ") + expected + "\n"), std::string::npos) << line;
        // The first newline must also be the last character; a raw one inside the value would be
        // found earlier.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

} // namespace
} // namespace tarnel::log
