#include "settings/settings_service.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tarnel::settings {
namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        settings = std::make_unique<SettingsService>(db);
    }
    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<SettingsService> settings;
};

TEST_F(SettingsTest, AMissingKeyReadsAsEmptyAndGetDefaultFallsBack)
{
    EXPECT_EQ(settings->Get("font_size").value(), "");
    EXPECT_EQ(settings->GetDefault("font_size", "14"), "14");
    ASSERT_TRUE(settings->Set("font_size", "").ok());
    EXPECT_EQ(settings->GetDefault("font_size", "14"), "14"); // a stored empty value too
}

TEST_F(SettingsTest, SetReplacesInPlaceAndDeleteIsIdempotent)
{
    ASSERT_TRUE(settings->Set("terminal_theme", "Dracula").ok());
    ASSERT_TRUE(settings->Set("terminal_theme", "Nord").ok());
    EXPECT_EQ(settings->Get("terminal_theme").value(), "Nord");
    EXPECT_EQ(db->queryOne("SELECT count(*) FROM settings", [](db::Statement& s) { return s.int64(0); }).value(), 1);

    ASSERT_TRUE(settings->Delete("terminal_theme").ok());
    ASSERT_TRUE(settings->Delete("terminal_theme").ok());
    EXPECT_EQ(settings->Get("terminal_theme").value(), "");
}

TEST_F(SettingsTest, KeysAndValuesAreDataNotSql)
{
    const std::string key = "x'); DROP TABLE settings; --";
    ASSERT_TRUE(settings->Set(key, "v'\"\n\xe2\x80\x94").ok());
    EXPECT_EQ(settings->Get(key).value(), "v'\"\n\xe2\x80\x94");
}

TEST_F(SettingsTest, DatabaseFailuresReachTheCallerUnwrapped)
{
    ASSERT_TRUE(db->exec("DROP TABLE settings").ok());
    auto got = settings->Get("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "no such table: settings");
    EXPECT_EQ(settings->GetDefault("k", "d"), "d");
    EXPECT_EQ(settings->Set("k", "v").error().message(), "no such table: settings");
}

} // namespace
} // namespace tarnel::settings
