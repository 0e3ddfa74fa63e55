/*
 * Binds methods of a small service to names and checks what a call by name with JSON arguments
 * gives back. The path is JSON arguments to C++ parameters, the method, then its result or error
 * to reply text. The service has methods with different kinds of return, so the conversions can be
 * compared side by side. The last test looks at the ordering key, which is worked out from the
 * name, the arguments and the order given at binding, without running the method.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

namespace tarnel::bridge {
namespace {

// A custom type for arguments and results; the JSON library finds the two conversion functions
// below through the type's namespace.
struct Record {
    std::string name;
    int port = 0;
};
void to_json(json& j, const Record& r) { j = json{{"name", r.name}, {"port", r.port}}; }
void from_json(const json& j, Record& r)
{
    // at() throws when the member is missing, which is why an object with only a name is refused
    // as an argument to S.Echo.
    j.at("name").get_to(r.name);
    j.at("port").get_to(r.port);
}

struct Service {
    Result<std::string> Version() { return std::string("0.8.2"); }
    bool Flag() const { return true; }
    Status Unlock(const std::string& password)
    {
        if (password != "right") return Error("incorrect master password");
        return ok();
    }
    Status Open(const std::string&) { return wrap("open database", Error("disk I/O error")); }
    Result<Record> Make(std::string name, int port, std::optional<std::int64_t> group)
    {
        // The group shows in the name, so a test can see whether the optional arrived: "web" with
        // 7 gives "web/7", with null just "web".
        return Record{name + (group ? "/" + std::to_string(*group) : ""), port};
    }
    Result<std::vector<Record>> List() { return std::vector<Record>{{"a", 1}, {"b", 2}}; }
    Result<Record> Echo(Record r) { return r; }
    void Nothing(double) {}
    Status Throws() { throw std::runtime_error("boom"); }
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        r.bind("S.Version", &svc, &Service::Version);
        r.bind("S.Flag", &svc, &Service::Flag);
        r.bind("S.Unlock", &svc, &Service::Unlock);
        r.bind("S.Open", &svc, &Service::Open);
        r.bind("S.Make", &svc, &Service::Make);
        r.bind("S.List", &svc, &Service::List);
        r.bind("S.Echo", &svc, &Service::Echo);
        r.bind("S.Nothing", &svc, &Service::Nothing);
        r.bind("S.Throws", &svc, &Service::Throws);
        // The same method under two more names, so that only the ordering differs from S.Unlock.
        r.bind("S.Write", &svc, &Service::Unlock, Order::BySession);
        r.bind("S.Ack", &svc, &Service::Unlock, Order::BySessionControl);
    }
    Reply call(const char* name, const char* args) { return r.invoke(name, json::parse(args)); }

    // Bound by address, so it has to outlive the calls made through the registry; declared first,
    // it is also destroyed last.
    Service svc;
    Registry r;
};

TEST_F(RegistryTest, ResultsBecomeJsonTexts)
{
    struct Case {
        const char* name;
        const char* args;
        const char* reply;
    };
    // A status or void method answers {} on success. A whole number written as 22.0 is accepted
    // for an int parameter, while 22.5 is refused in the table of bad arguments.
    const Case cases[] = {
        {"S.Version", "[]", R"("0.8.2")"},
        {"S.Flag", "[]", "true"},
        {"S.Unlock", R"(["right"])", "{}"},
        {"S.Nothing", "[1.5]", "{}"},
        {"S.Make", R"(["web", 22, null])", R"({"name":"web","port":22})"},
        {"S.Make", R"(["web", 22.0, 7])", R"({"name":"web/7","port":22})"},
        {"S.List", "[]", R"([{"name":"a","port":1},{"name":"b","port":2}])"},
        {"S.Echo", R"([{"name":"x","port":3}])", R"({"name":"x","port":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + c.args);
        Reply reply = call(c.name, c.args);
        EXPECT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.reply);
    }
}

TEST_F(RegistryTest, ServiceErrorsArriveAsRuntimeErrorObjectsInOrder)
{
    Reply reply = call("S.Unlock", R"(["wrong"])");
    EXPECT_FALSE(reply.ok);
    // The exact text matters: message, cause, kind is not alphabetical order, so the members must
    // keep the order in which they were put in.
    EXPECT_EQ(reply.text, R"({"message":"incorrect master password","cause":null,"kind":"RuntimeError"})");

    reply = call("S.Open", R"(["x"])");
    // The message has the whole chain, while the cause holds the wrapped error alone; it is null
    // when nothing was wrapped.
    EXPECT_EQ(reply.text, R"({"message":"open database: disk I/O error","cause":"disk I/O error","kind":"RuntimeError"})");

    reply = call("S.Throws", "[]");
    // An exception leaving the method is answered like a returned error, without a cause.
    EXPECT_EQ(reply.text, R"({"message":"boom","cause":null,"kind":"RuntimeError"})");
}

TEST_F(RegistryTest, WrongArgumentsAreTypeErrorsAndUnknownNamesPlainText)
{
    // Covers wrong counts, wrong types, a non-list and numbers out of range. An int ends at
    // 2147483647, so 2147483648.0 is one too many. The last large negative value is the next
    // double below -2^63, so it does not fit 64 bits either.
    const std::pair<const char*, const char*> bad[] = {
        {"S.Unlock", "[]"},
        {"S.Unlock", R"(["a", "b"])"},
        {"S.Unlock", "[5]"},
        {"S.Unlock", "[null]"},
        {"S.Unlock", R"({"0": "right"})"},
        {"S.Make", R"(["web", "22", null])"},
        {"S.Make", R"(["web", 22.5, null])"},
        {"S.Make", R"(["web", 99999999999, null])"},
        {"S.Make", R"(["web", 2147483648.0, null])"},
        {"S.Make", R"(["web", 22, 9223372036854775808.0])"}, // 2^63, what INT64_MAX rounds to
        {"S.Make", R"(["web", 22, -9223372036854777856.0])"},
        {"S.Make", R"(["web", 22, "7"])"},
        {"S.Echo", R"([{"name":"x"}])"},
        {"S.Nothing", R"([true])"},
    };
    for (auto [name, args] : bad) {
        SCOPED_TRACE(std::string(name) + args);
        Reply reply = call(name, args);
        EXPECT_FALSE(reply.ok);
        json err = json::parse(reply.text);
        EXPECT_EQ(err["kind"], "TypeError");
        EXPECT_TRUE(err["message"].is_string());
    }
    // Position 1 is just after the opening brace, so the message must be the first member.
    EXPECT_EQ(call("S.Unlock", "[]").text.find(R"("message":"S.Unlock expects 1 argument, got 0")"), 1u);

    Reply unknown = call("S.Missing", "[]");
    EXPECT_FALSE(unknown.ok);
    // Unlike the other failures, this one is plain text and not a JSON object.
    EXPECT_EQ(unknown.text, "unknown method: S.Missing");
}

TEST_F(RegistryTest, OnlySessionCallsAreOrderedByTheirSessionInTwoLanes)
{
    // The key joins the part of the name before the dot with the first argument: S.Write for "s1"
    // gives "S|s1". The prefix of the control lane keeps its keys apart, so the two lanes of one
    // session do not wait for each other.
    EXPECT_EQ(r.orderKey("S.Write", json::parse(R"(["s1","x"])")), "S|s1");
    EXPECT_EQ(r.orderKey("S.Ack", json::parse(R"(["s1"])")), "control:S|s1");
    EXPECT_EQ(r.orderKey("S.Unlock", json::parse(R"(["s1"])")), std::nullopt);
    // Without a text as first argument there is no session to order by, so there is no key.
    EXPECT_EQ(r.orderKey("S.Write", json::parse("[1]")), std::nullopt);
    EXPECT_EQ(r.orderKey("S.Ack", json::parse("[1]")), std::nullopt);
}

} // namespace
} // namespace tarnel::bridge
