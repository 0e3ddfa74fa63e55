/*
 * Runs the theme service against a real, freshly migrated database file and pins how themes are
 * seeded, listed, looked up and stored. Rows get there in two ways: through the service, or by
 * plain SQL where a test needs a row in place that seeding did not write, or a trigger that makes
 * an insert fail. Results are mostly read back through List and GetByName, so order, flags and
 * error texts are checked as a caller sees them. A test that counts on the seven built-ins has to
 * seed them first, since the database starts without themes.
 */
#include "theme/theme_service.h"

#include "db/migrate.h"
#include "support/temp_dir.h"
#include "theme/builtin_themes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace tarnel::theme {
namespace {

// Members are destroyed in reverse order, so the service and the database handle are released
// before the temporary directory that holds the database file. Keep dir declared first.
class ThemeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a database
        // without its tables.
        ASSERT_TRUE(db::Migrate(*db).ok());
        svc = std::make_unique<ThemeService>(db);
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        auto themes = svc->List().value();
        for (const auto& t : themes) out.push_back(t.Name);
        return out;
    }

    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<ThemeService> svc;
};

TEST_F(ThemeServiceTest, SeedingAnEmptyDatabaseGivesSevenBuiltinsInNameOrder)
{
    ASSERT_TRUE(svc->SeedBuiltins().ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"Dracula", "Gruvbox Dark", "MobaXTerm Classic", "Monokai", "Nord",
                                                 "One Dark", "Solarized Dark"}));
    // regex_match has to match the whole string, so upper-case digits or an added alpha pair fail:
    // "#282A36" and "#282a36ff" would both be rejected.
    const std::regex colour("#[0-9a-f]{6}");
    auto themes = svc->List().value();
    for (const auto& t : themes) {
        SCOPED_TRACE(t.Name);
        nlohmann::json j = t;
        EXPECT_EQ(j["isBuiltin"], true);
        EXPECT_FALSE(j.contains("selectionBg"));
        EXPECT_FALSE(j.contains("selectionFg"));
        for (const char* key : {"foreground", "background", "cursor", "black", "white", "brightBlack", "brightWhite"})
            EXPECT_TRUE(std::regex_match(j[key].get<std::string>(), colour)) << key;
    }
    auto dracula = svc->GetByName("Dracula").value();
    EXPECT_EQ(dracula.Background, "#282a36");
    EXPECT_EQ(dracula.BrightWhite, "#ffffff");
}

TEST_F(ThemeServiceTest, SeedingAgainKeepsIdsAndLeavesExistingRowsAlone)
{
    // Takes the name Dracula with is_builtin 0 before any seeding, so the seed meets a row that it
    // must neither overwrite nor fail on.
    ASSERT_TRUE(db->exec("INSERT INTO themes (name, foreground, background, cursor, black, red, green, yellow, blue, "
                         "magenta, cyan, white, bright_black, bright_red, bright_green, bright_yellow, bright_blue, "
                         "bright_magenta, bright_cyan, bright_white, is_builtin) VALUES ('Dracula', '#000001', "
                         "'#000002', '#000003', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', 0)")
                    .ok());
    ASSERT_TRUE(svc->SeedBuiltins().ok());
    auto first = svc->List().value();
    ASSERT_TRUE(svc->SeedBuiltins().ok());
    auto second = svc->List().value();
    ASSERT_EQ(second.size(), 7u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].ID, second[i].ID) << first[i].Name;

    auto dracula = svc->GetByName("Dracula").value();
    EXPECT_EQ(dracula.Foreground, "#000001");
    EXPECT_FALSE(dracula.IsBuiltin); // nor its flag
    // Built-ins are listed first, so this row with flag 0 follows the other six even though its
    // name sorts before theirs.
    EXPECT_EQ(names().back(), "Dracula");
}

TEST_F(ThemeServiceTest, UserThemesSortAfterBuiltinsAndNamesAreCaseSensitive)
{
    ASSERT_TRUE(svc->SeedBuiltins().ok());
    const Theme& base = BuiltinThemes()[0];
    // is_builtin is left out, so these rows rely on the column's default to count as user themes.
    // By name alone AAA would come first; it lands at index 7, behind the seven built-ins.
    for (const char* name : {"AAA", "zzz"})
        ASSERT_TRUE(db->exec("INSERT INTO themes (name, foreground, background, cursor, black, red, green, yellow, "
                             "blue, magenta, cyan, white, bright_black, bright_red, bright_green, bright_yellow, "
                             "bright_blue, bright_magenta, bright_cyan, bright_white, selection_bg) VALUES "
                             "(?, ?, ?, ?, '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '#123456')",
                             name, base.Foreground, base.Background, base.Cursor)
                        .ok());
    auto all = names();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[7], "AAA");
    EXPECT_EQ(all[8], "zzz");
    EXPECT_EQ(nlohmann::json(svc->GetByName("AAA").value())["selectionBg"], "#123456");

    auto lower = svc->GetByName("dracula");
    ASSERT_FALSE(lower.ok());
    EXPECT_EQ(lower.error().message(), "get theme dracula: no rows in result set");
}

TEST_F(ThemeServiceTest, TheFirstFailingInsertStopsSeedingAndNamesTheTheme)
{
    // The trigger rejects one name only. Dracula, inserted before it, stays in the table, so a
    // failed seeding keeps what it wrote so far and does not go on to the themes after Nord.
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_nord BEFORE INSERT ON themes WHEN NEW.name = 'Nord' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    auto st = svc->SeedBuiltins();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "seed theme Nord: refused");
    EXPECT_EQ(names(), std::vector<std::string>{"Dracula"});
}

// A user theme is added, then its colours replaced under the same row; a
// built-in of the same name is never touched.
TEST_F(ThemeServiceTest, UpsertAddsOrReplacesUserThemesAndRefusesBuiltinNames)
{
    ASSERT_TRUE(svc->SeedBuiltins().ok());
    Theme t;
    t.Name = "Mine";
    t.Foreground = "#010101";
    t.Background = "#020202";
    ASSERT_TRUE(svc->UpsertUserTheme(t).ok());
    auto first = svc->GetByName("Mine").value();
    EXPECT_FALSE(first.IsBuiltin);

    t.Background = "#030303";
    t.SelectionBg = "#040404";
    ASSERT_TRUE(svc->UpsertUserTheme(t).ok());
    auto second = svc->GetByName("Mine").value();
    // An unchanged ID shows that the second call updated the row with this name instead of
    // replacing it by a new one; seven built-ins plus this one make the 8 below.
    EXPECT_EQ(second.ID, first.ID);
    EXPECT_EQ(second.Background, "#030303");
    EXPECT_EQ(second.SelectionBg, "#040404");
    EXPECT_EQ(names().size(), 8u);
    EXPECT_EQ(names().back(), "Mine");

    auto nord = svc->GetByName("Nord").value();
    // t still carries the colours of Mine, so a write that slipped through would turn Nord's
    // background into #030303 and show in the comparison.
    t.Name = "Nord";
    auto refused = svc->UpsertUserTheme(t);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "store theme Nord: a built-in theme has this name");
    auto after = svc->GetByName("Nord").value();
    EXPECT_EQ(after.Background, nord.Background);
    EXPECT_TRUE(after.IsBuiltin);
}

} // namespace
} // namespace tarnel::theme
