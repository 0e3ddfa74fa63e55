/*
 * Exercises the session registry through its public calls: creating, replacing and removing
 * records, the limit of 32, state changes and the JSON form. Each test builds its own Manager, so
 * no state passes between them. Failures are compared by their exact message.
 */
#include "session/manager.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace tarnel::session {
namespace {

TEST(Manager, TabPositionsCountTheSessionsOpenAtCreation)
{
    Manager m;
    EXPECT_TRUE(m.List().empty());
    EXPECT_EQ(m.CreateWithID("a", 1, "ssh").value().TabPosition, 0);
    EXPECT_EQ(m.CreateWithID("b", 2, "rdp").value().TabPosition, 1);
    m.Remove("a");
    auto c = m.CreateWithID("c", 3, "ssh").value();
    // Only "b" is open at this point, so "c" also gets 1: positions are a count at creation and
    // can repeat.
    EXPECT_EQ(c.TabPosition, 1);
    EXPECT_EQ(c.State, StateConnecting);
    m.CreateWithID("c", 4, "ssh").value(); // same id: replaced, not added
    EXPECT_EQ(m.Count(), 2u);
    EXPECT_EQ(m.Get("c")->ConnectionID, 4);
    m.Remove("nope");
}

TEST(Manager, HoldsAtMost32Sessions)
{
    Manager m;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(m.Create(i, "ssh").ok());
    auto full = m.CreateWithID("x", 99, "ssh");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "maximum sessions (32) reached");
    EXPECT_EQ(m.Count(), 32u);
    // Create picks the ids itself, so one is taken from the list; removing it frees the slot that
    // "x" then gets.
    m.Remove(m.List().front().ID);
    EXPECT_TRUE(m.CreateWithID("x", 99, "ssh").ok());
}

TEST(Manager, StatesChangeOnlyForKnownSessions)
{
    Manager m;
    m.CreateWithID("a", 1, "ssh").value();
    ASSERT_TRUE(m.Reattach("a", "w1").ok());
    EXPECT_EQ(m.Get("a")->State, StateConnected);
    ASSERT_TRUE(m.Detach("a").ok());
    EXPECT_EQ(m.Get("a")->State, StateDetached);
    // Detaching changes the state but keeps the window id.
    EXPECT_EQ(m.Get("a")->WindowID, "w1");
    for (const Status& st : {m.SetState("zz", StateConnected), m.Reattach("zz", "w"), m.Detach("zz")})
        EXPECT_EQ(st.error().message(), "session zz not found");
}

TEST(Manager, RecordsBecomeJsonWithLocalTimeAndOffset)
{
    Manager m;
    nlohmann::json j = m.CreateWithID("a", 7, "rdp").value();
    EXPECT_EQ(j["id"], "a");
    EXPECT_EQ(j["connectionId"], 7);
    EXPECT_EQ(j["tabPosition"], 0);
    // The fraction is optional and the offset may be Z or hours and minutes, so the check holds in
    // any time zone.
    EXPECT_TRUE(std::regex_match(j["connectedAt"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
        << j["connectedAt"];
}

} // namespace
} // namespace tarnel::session
