/*
 * Checks the plugin registry's lookups and the JSON form of an import result. The registry tests
 * register importers under the name each one reports, then look them up by that name, expecting
 * either the importer or an error quoting the requested name. The JSON tests serialize an empty
 * result and a filled one, to pin down which keys appear when there is no data.
 */
#include "plugin/registry.h"

#include "importer/mobaconf_importer.h"

#include <gtest/gtest.h>

namespace tarnel::plugin {
namespace {

// Two of these with the same name differ only by address, which is how the replacement test tells
// them apart.
struct NamedImporter : Importer {
    explicit NamedImporter(std::string n) : name(std::move(n)) {}
    std::string Name() const override { return name; }
    std::vector<std::string> FileExtensions() const override { return {".x"}; }
    Result<ImportResult> Parse(std::string_view) const override { return ImportResult{}; }
    std::string name;
};

TEST(PluginRegistry, FindsImportersByExactNameAndQuotesUnknownOnes)
{
    Registry r;
    r.RegisterImporter(std::make_shared<importer::MobaConfImporter>());
    auto moba = r.GetImporter("MobaXTerm");
    ASSERT_TRUE(moba.ok());
    EXPECT_EQ((*moba)->FileExtensions(), (std::vector<std::string>{".mobaconf", ".mxtsessions", ".ini"}));

    // The expected messages are raw strings, so their backslashes are literal: the single byte
    // 0xff must come out as the four characters \xff, and a newline as \n. The first entry differs
    // from the registered name only in case.
    const std::pair<const char*, const char*> unknown[] = {
        {"mobaxterm", R"(importer "mobaxterm" not registered)"},
        {"", R"(importer "" not registered)"},
        {"a\"b\\c\n", R"(importer "a\"b\\c\n" not registered)"},
        {"\xff", R"(importer "\xff" not registered)"},
    };
    for (auto [name, message] : unknown) {
        SCOPED_TRACE(message);
        auto got = r.GetImporter(name);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), message);
    }
    EXPECT_EQ(r.GetProtocol("ssh").error().message(), R"(protocol handler "ssh" not registered)");
    EXPECT_TRUE(r.ListProtocols().empty());
}

TEST(PluginRegistry, ASecondImporterOfTheSameNameReplacesTheFirst)
{
    Registry r;
    auto first = std::make_shared<NamedImporter>("X");
    auto second = std::make_shared<NamedImporter>("X");
    r.RegisterImporter(first);
    r.RegisterImporter(second);
    EXPECT_EQ(r.GetImporter("X").value(), second.get());
}

TEST(ImportResultJson, ListsAreAlwaysPresentAndEmptyOptionalsLeftOut)
{
    // nlohmann::json sorts object keys, so the text can be compared whole; no theme key may
    // appear.
    EXPECT_EQ(nlohmann::json(ImportResult{}).dump(),
              R"({"connections":[],"groups":[],"hostKeys":[],"report":{"connectionsCreated":0,"groupsCreated":0,)"
              R"("groupsReused":0,"hostKeysStored":0,"skipped":[],"themeStored":false}})");

    ImportResult r;
    r.Groups = {{"a", "", "a"}, {"b", "a", "a\\b"}};
    r.Report.Skipped = {{"connection", "x", "no host name"}};
    r.Theme = ImportTheme{"t", "#000000", "#ffffff", ""};
    auto j = nlohmann::json(r);
    // Uses contains because operator[] on a mutable json would insert the missing key as null.
    EXPECT_FALSE(j["groups"][0].contains("parentName"));
    EXPECT_EQ(j["groups"][1]["parentName"], "a");
    EXPECT_EQ(j["groups"][1]["path"], "a\\b");
    EXPECT_EQ(j["report"]["skipped"], nlohmann::json::parse(R"([{"kind":"connection","name":"x","reason":"no host name"}])"));
    EXPECT_EQ(j["theme"]["colors"].size(), 16u);
    // A missing key would read as null, not "", so an empty cursor must be written out, unlike an
    // empty parentName.
    EXPECT_EQ(j["theme"]["cursor"], "");
}

} // namespace
} // namespace tarnel::plugin
