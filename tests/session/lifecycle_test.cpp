// The session lifecycle without a server: which events a view gets and when,
// and the bookkeeping of an end.

#include "session/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnel::session {
namespace {

// Collects what the lifecycle reports, so a test can compare whole sequences after the fact
// instead of setting expectations beforehand.
struct Recorder {
    std::vector<std::string> events; // "name=value"
    std::vector<std::string> released;
    int changes = 0;

    // The lambdas fill the hooks by position (event, released id, change) and capture this, so the
    // recorder must stay at its address for as long as the Lifecycle can call it.
    LifecycleHooks hooks()
    {
        return {[this](std::string name, std::string value) { events.push_back(name + "=" + value); },
            [this](const std::string& id) { released.push_back(id); }, [this] { ++changes; }};
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    Manager registry;
    Recorder seen;
    // Declared last because members are built in order and destroyed in reverse: the registry and
    // the recorder it refers to exist before it and outlive it.
    Lifecycle life{registry, seen.hooks()};
};

TEST_F(LifecycleTest, EventsWaitForTheViewAndComeInOrder)
{
    // Steps: 'e' emits the next numbered event, 'a' attaches, 'd' detaches.
    struct Case {
        const char* name;
        const char* steps;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"output before the view is held, none lost", "eea", {"ssh:data:s=1", "ssh:data:s=2"}},
        {"after attaching, events go straight through", "aee", {"ssh:data:s=1", "ssh:data:s=2"}},
        {"held first, then live, in order", "eaee", {"ssh:data:s=1", "ssh:data:s=2", "ssh:data:s=3"}},
        {"a torn-down view's events are not sent again; what came meanwhile is",
            "aeedea", {"ssh:data:s=1", "ssh:data:s=2", "ssh:data:s=3"}},
        {"nothing comes while no view listens", "aede", {"ssh:data:s=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, since the cases share the id "s" and an attached view or
        // held event would leak into the next one.
        Manager reg;
        Recorder rec;
        Lifecycle l(reg, rec.hooks());
        int n = 0;
        // For "aeedea", events 1 and 2 go out live, 3 is held while no view listens, and the
        // second attach delivers 3 alone.
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'e') l.Emit("s", "ssh:data:", std::to_string(++n));
            if (*step == 'a') l.AttachView("s");
            if (*step == 'd') l.DetachView("s");
        }
        EXPECT_EQ(rec.events, c.expected);
    }
}

TEST_F(LifecycleTest, AnEndIsReportedOnceAndEmptiesTheRegistry)
{
    life.Register("s", 7, "ssh", "failed to register");
    ASSERT_TRUE(registry.Get("s"));
    EXPECT_EQ(registry.Get("s")->State, StateConnected);
    EXPECT_EQ(seen.changes, 1);

    life.AttachView("s");
    life.Emit("s", "ssh:data:", "last words");
    EXPECT_TRUE(life.Ended("s", "ssh", "the remote shell exited"));
    // The first end wins: the second returns false, and its reason appears nowhere in the events
    // below.
    EXPECT_FALSE(life.Ended("s", "ssh", "disconnected"));
    life.Emit("s", "ssh:data:", "too late");

    EXPECT_FALSE(registry.Get("s"));
    EXPECT_EQ(seen.released, std::vector<std::string>{"s"});
    // One change for Register and one for the end; the repeated end and the late output add none.
    EXPECT_EQ(seen.changes, 2);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"ssh:data:s=last words", "ssh:closed:s=the remote shell exited"}));
    EXPECT_TRUE(life.hasEnded("s"));
}

TEST_F(LifecycleTest, AnEndWithoutAViewIsHeardByTheNextOneOnly)
{
    life.Emit("s", "rdp:clipboard:", "copied");
    life.Ended("s", "rdp", "the server went away");
    EXPECT_TRUE(seen.events.empty());
    life.AttachView("s");
    const std::vector<std::string> heard = {"rdp:clipboard:s=copied", "rdp:closed:s=the server went away"};
    EXPECT_EQ(seen.events, heard);
    // Attaching again must leave the list as it was, because the first attach used up the held
    // events.
    life.DetachView("s");
    life.AttachView("s");
    EXPECT_EQ(seen.events, heard);
}

TEST_F(LifecycleTest, ASessionThatEndedDuringItsConnectIsNotRegistered)
{
    // The end comes before Register, which must then leave the registry empty rather than add a
    // dead session.
    life.Ended("s", "ssh", "the remote shell exited");
    life.Register("s", 7, "ssh", "failed to register");
    EXPECT_FALSE(registry.Get("s"));
    EXPECT_EQ(registry.Count(), 0u);
}

TEST_F(LifecycleTest, ForgettingAnUnknownIdEmptiesTheRegistryWithoutAnEvent)
{
    // Created directly in the registry, so the lifecycle never saw this id; the single change
    // counted below comes from Forget.
    ASSERT_TRUE(registry.CreateWithID("stale", 1, "ssh").ok());
    life.Forget("stale");
    EXPECT_FALSE(registry.Get("stale"));
    EXPECT_EQ(seen.changes, 1);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(seen.released.empty());
}

TEST_F(LifecycleTest, OnlyTheNewestEndsAreRemembered)
{
    // Ten more than are kept, so "s0" is among those dropped.
    const std::size_t n = Lifecycle::kMaxEndedKept + 10;
    for (std::size_t i = 0; i < n; ++i) life.Ended("s" + std::to_string(i), "ssh", "gone");
    EXPECT_FALSE(life.hasEnded("s0"));
    EXPECT_TRUE(life.hasEnded("s" + std::to_string(n - 1)));
    const std::string last = "s" + std::to_string(n - 1);
    EXPECT_EQ(life.heldEvents(last), (std::vector<std::pair<std::string, std::string>>{{"ssh:closed:" + last, "gone"}}));
}

} // namespace
} // namespace tarnel::session
