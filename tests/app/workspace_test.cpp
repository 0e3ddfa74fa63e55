/*
 * Checks that a workspace snapshot and a clean-shutdown flag survive a trip through the settings
 * store. Each test starts from a freshly migrated database in a temporary directory, with a
 * settings service over it and a workspace service over that. Tests can therefore write through
 * one service and inspect or replace the raw stored text through the other, under the key
 * workspace_snapshot.
 */
#include "app/workspace_service.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarnel::app {
namespace {

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        settings = std::make_unique<settings::SettingsService>(db);
        workspace = std::make_unique<WorkspaceService>(*settings);
    }
    // Declared first, so it is destroyed last: the services and the database handle below are
    // released before the directory object goes.
    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<settings::SettingsService> settings;
    std::unique_ptr<WorkspaceService> workspace;
};

TEST_F(WorkspaceTest, TheStoredFormHasItsKeysInOrderWithoutBlanks)
{
    ASSERT_TRUE(workspace->Save({}).ok());
    EXPECT_EQ(settings->Get("workspace_snapshot").value(), R"({"tabs":[],"sidebarWidth":0,"sidebarMode":"","activeTab":0})");
    ASSERT_TRUE(workspace->Save({{{3, "ssh", 0}, {9, "rdp", 1}}, 240, "files", 1}).ok());
    EXPECT_EQ(settings->Get("workspace_snapshot").value(),
        R"({"tabs":[{"connectionId":3,"protocol":"ssh","position":0},{"connectionId":9,"protocol":"rdp","position":1}],)"
        R"("sidebarWidth":240,"sidebarMode":"files","activeTab":1})");
}

TEST_F(WorkspaceTest, LoadingToleratesMissingAndUnknownKeysAndReportsBrokenJson)
{
    // A missing snapshot is a success that holds nothing, while text that does not parse, as at
    // the end of this test, is an error.
    EXPECT_EQ(workspace->Load().value(), std::nullopt);
    ASSERT_TRUE(settings->Set("workspace_snapshot", R"({"tabs":[{"connectionId":5}],"extra":true})").ok());
    auto got = workspace->Load().value();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Tabs.size(), 1u);
    EXPECT_EQ(got->Tabs[0].ConnectionID, 5);
    EXPECT_EQ(got->SidebarMode, "");
    ASSERT_TRUE(settings->Set("workspace_snapshot", "{not json").ok());
    EXPECT_FALSE(workspace->Load().ok());
}

TEST_F(WorkspaceTest, TheCleanShutdownFlagIsSetReadAndCleared)
{
    // A flag that was never stored reads as false, the same as one that was cleared.
    EXPECT_FALSE(workspace->WasCleanShutdown());
    ASSERT_TRUE(workspace->MarkCleanShutdown().ok());
    EXPECT_TRUE(workspace->WasCleanShutdown());
    ASSERT_TRUE(workspace->ClearCleanShutdown().ok());
    EXPECT_FALSE(workspace->WasCleanShutdown());
}

} // namespace
} // namespace tarnel::app
