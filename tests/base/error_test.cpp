/*
 * Shows how an error gathers context on its way up: each wrap puts a phrase and a colon in front
 * of the message and keeps the wrapped error as its cause. Two small helpers act as a failing call
 * and its caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

Result<int> parsePort(const std::string& s)
{
    if (s.empty()) return Error("empty port");
    return std::stoi(s);
}

Result<int> doubledPort(const std::string& s)
{
    // On failure this line returns from the function with the phrase added, so the doubling sees a
    // real value only.
    int p = TRY_WRAP(parsePort(s), "read port");
    return p * 2;
}

TEST(Error, WrappingPutsThePhraseInFrontAndKeepsTheCause)
{
    Error inner("no such table: settings");
    Error outer = wrap("run migrations", wrap("execute migration 001_initial.sql", inner));
    EXPECT_EQ(outer.message(), "run migrations: execute migration 001_initial.sql: no such table: settings");
    ASSERT_TRUE(outer.cause());
    EXPECT_EQ(outer.cause()->message(), "execute migration 001_initial.sql: no such table: settings");
}

TEST(Error, TryPassesValuesThroughAndFailuresUpWithTheirPhrase)
{
    auto good = doubledPort("11");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 22);

    auto bad = doubledPort("");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "read port: empty port");
}

} // namespace
} // namespace tarnel
