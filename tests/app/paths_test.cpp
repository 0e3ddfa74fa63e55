/*
 * Checks which folders the log and the database get from APPDATA, HOME and XDG_DATA_HOME, and how
 * the log file is opened. Each test sets the variables it depends on before calling the path or
 * logging functions, and the append test reads its lines back from a temporary folder.
 */
#include "app/paths.h"

#include "base/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tarnel::app {
namespace {

using testing::ScopedEnv;

TEST(Paths, TheLogIgnoresXdgDataHomeWhileTheDatabaseHonoursIt)
{
    struct Case {
        const char* appdata;
        const char* home;
        const char* xdg;
        std::optional<std::string> logDir;
        std::string dataDir;
    };
    // An empty APPDATA counts as unset: the second row takes the log's folder from HOME and the
    // data's from XDG_DATA_HOME. Without HOME the log has no folder and the data goes to ".", even
    // when XDG_DATA_HOME is set.
    const Case cases[] = {
        {"/w/AppData", "/home/u", "/x", "/w/AppData/Tarnel", "/w/AppData/Tarnel"},
        {"", "/home/u", "/x/data", "/home/u/.local/share/tarnel", "/x/data/tarnel"},
        {nullptr, "/home/u", nullptr, "/home/u/.local/share/tarnel", "/home/u/.local/share/tarnel"},
        {nullptr, nullptr, "/x/data", std::nullopt, "."},
        {nullptr, "", nullptr, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(no home)") + " " + (c.appdata ? c.appdata : "") + " " + (c.xdg ? c.xdg : ""));
        ScopedEnv a("APPDATA", c.appdata), h("HOME", c.home), x("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(logDirectory(), c.logDir);
        EXPECT_EQ(dataDirectory(), c.dataDir);
    }
}

TEST(Paths, TheLogFileIsAppendedToNeverTruncated)
{
    testing::TempDir dir;
    ScopedEnv a("APPDATA", dir.path().c_str());
    {
        std::FILE* f = setupFileLogging();
        ASSERT_NE(f, nullptr);
        log::info("first");
        // The log lets go of the file before it is closed, or a later line would go to a closed
        // stream.
        log::setOutput(nullptr);
        std::fclose(f);
    }
    std::FILE* f = setupFileLogging();
    ASSERT_NE(f, nullptr);
    log::info("second");
    log::setOutput(nullptr);
    std::fclose(f);
    std::string text = testing::readFile(dir / "Tarnel/tarnel.log");
    auto first = text.find("msg=first"), second = text.find("msg=second");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST(Paths, NoHomeMeansNoLogFile)
{
    // APPDATA is cleared too, since it alone would give the log a folder.
    ScopedEnv a("APPDATA", nullptr), h("HOME", nullptr);
    EXPECT_EQ(setupFileLogging(), nullptr);
}

} // namespace
} // namespace tarnel::app
