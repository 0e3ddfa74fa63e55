// Figures for the connection store and the MobaXterm import, printed as
//   RESULT<TAB>name<TAB>value<TAB>unit<TAB>goal<TAB>-
// Each figure is the median of several runs. Never passes or fails on time.

#include "app/tarnel_app.h"
#include "connections/connection_service.h"
#include "db/migrate.h"
#include "importer/mobaconf_importer.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tarnel;

namespace {

// Odd on purpose of the median: with nine sorted times, index 4 has four on either side, while an
// even count would give the upper of the two middle ones.
constexpr int kRuns = 9;

// Unwraps a result or ends the program with status 1, so the benchmark code can use the value
// directly and no figure is printed for a failed operation.
template <typename T>
T must(Result<T> r, const char* what)
{
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
    // Moving out of the result lets move-only values through, such as the unique_ptr that holds
    // the app.
    return std::move(r).value();
}

void must(Status st, const char* what)
{
    if (!st.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
        std::exit(1);
    }
}

// Median wall time of fn in milliseconds, after one warm-up call.
double medianMs(const std::function<void()>& fn, int runs = kRuns)
{
    // This call is not timed, so fn runs runs + 1 times in all and must be repeatable.
    fn();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // Needs runs to be at least 1, since an empty vector has no element 0.
    return ms[ms.size() / 2];
}

void result(const std::string& name, double ms, const char* goal)
{
    std::printf("RESULT\t%s\t%.2f\tms\t%s\t-\n", name.c_str(), ms, goal);
    // Flushed per line so that figures show as they are measured even when stdout is a pipe.
    std::fflush(stdout);
}

// fillConnections picks from these with rng() % 8, so the number of entries and that 8 must change
// together.
const char* const kTags[] = {"prod", "staging", "dev", "web", "db", "eu", "us", "backup"};

// 10,000 connections spread over 500 groups, one transaction.
void fillConnections(db::Database& db, connections::ConnectionService& svc, std::mt19937& rng)
{
    must(db.transaction([&](db::Connection& c) -> Status {
        std::vector<std::int64_t> groups;
        // Groups go in first because each connection below needs the id of an existing one.
        for (int g = 0; g < 500; ++g) groups.push_back(TRY(svc.insertGroup(c, "group-" + std::to_string(g), std::nullopt)));
        for (int i = 0; i < 10000; ++i) {
            connections::CreateConnectionInput in;
            in.Name = "host-" + std::to_string(i);
            // Distinct for each of the 10,000 rows: i = 300 gives 10.1.44.1.
            in.Hostname = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
            // Port and protocol share one condition and must stay in step: 2,000 rows are rdp on
            // 3389 and 8,000 are ssh on 22.
            in.Port = i % 5 == 0 ? 3389 : 22;
            in.Protocol = i % 5 == 0 ? "rdp" : "ssh";
            in.GroupID = groups[rng() % groups.size()];
            // The two draws are independent, so both can be the same tag.
            in.Tags = {kTags[rng() % 8], kTags[rng() % 8]};
            in.Notes = i % 3 == 0 ? "rack " + std::to_string(i % 40) : "";
            TRY(svc.insertConnection(c, in));
        }
        // A tenth of them used recently, so the search order has work to do.
        TRY_STATUS(c.exec("UPDATE connections SET last_connected = datetime('now', '-' || id || ' minutes') "
                          "WHERE id % 10 = 0"));
        return ok();
    }),
         "fill connections");
}

// count groups, each under a random earlier one (or at the top), one transaction.
void fillNestedGroups(db::Database& db, connections::ConnectionService& svc, std::mt19937& rng, int count)
{
    must(db.transaction([&](db::Connection& c) -> Status {
        std::vector<std::int64_t> ids;
        for (int g = 0; g < count; ++g) {
            std::optional<std::int64_t> parent;
            // The empty check comes first because a modulo by zero would follow otherwise. Later
            // groups stay at the top about one time in ten, and since parents are drawn from ids
            // already inserted, no cycle can form.
            if (!ids.empty() && rng() % 10 != 0) parent = ids[rng() % ids.size()];
            ids.push_back(TRY(svc.insertGroup(c, "nested-" + std::to_string(g), parent)));
        }
        return ok();
    }),
         "fill groups");
}

// A .mobaconf of 500 bookmark sections of 20 sessions each, with host keys and colours.
std::string makeMobaConf()
{
    std::string text;
    // Runs on across sections, so names and hosts stay unique and end at 500 * 20 = 10,000, the
    // count main checks.
    int n = 0;
    for (int s = 0; s < 500; ++s) {
        text += "[Bookmarks" + (s ? "_" + std::to_string(s) : std::string()) + "]\r\n";
        // Fifty racks share a site: s = 120 gives "Site 2\Rack 120".
        text += "SubRep=Site " + std::to_string(s / 50) + "\\Rack " + std::to_string(s) + "\r\nImgNum=41\r\n";
        for (int i = 0; i < 20; ++i, ++n) {
            if (n % 4 == 0)
                text += "*Desktop " + std::to_string(n) + "=#91#4%ws-" + std::to_string(n) + ".corp%3389%%-1%-1%0\r\n";
            else
                text += "Server " + std::to_string(n) + "=#109#0%srv-" + std::to_string(n) + ".corp%22%admin%%-1%-1%%%22\r\n";
        }
    }
    text += "[SSH_Hostkeys]\r\n";
    // Covers srv-0 to srv-999, though every fourth number is a ws- host above, so 250 of these
    // keys match no session. The 43 characters are the length of an unpadded base64 SHA-256.
    for (int i = 0; i < 1000; ++i)
        text += "ssh-ed25519@22:srv-" + std::to_string(i) + ".corp=SHA256:" + std::string(43, 'a' + i % 26) + "\r\n";
    text += "[Colors]\r\nForegroundColour=236,236,236\r\nBackgroundColour=36,36,36\r\nBlack=0,0,0\r\n";
    return text;
}

} // namespace

int main()
{
    // Declared first so that it is destroyed last, after the databases and the app that keep files
    // in it.
    testing::TempDir dir;
    // A fixed seed repeats the same data on each run. Both fill functions draw from this one
    // generator, so changing the draws in the first also changes the nesting in the second.
    std::mt19937 rng(42);

    {
        auto db = must(db::Database::Open(dir.path() + "/store.db"), "open");
        must(db::Migrate(*db), "migrate");
        connections::ConnectionService svc(db);
        fillConnections(*db, svc, rng);

        result("ListConnections (10k rows)", medianMs([&] { must(svc.ListConnections(), "list"); }), "< 20 ms");
        std::size_t hits = 0;
        result("Search \"host-12\" (10k rows)", medianMs([&] { hits = must(svc.Search("host-12"), "search").size(); }),
               "< 20 ms");
        // Goes to stderr, which keeps stdout to RESULT lines.
        std::fprintf(stderr, "search hits: %zu\n", hits);
        result("FilterByTag \"prod\" (10k rows)", medianMs([&] { hits = must(svc.FilterByTag("prod"), "filter").size(); }),
               "< 20 ms");
        std::fprintf(stderr, "filter hits: %zu\n", hits);
    }
    {
        // A separate store, so the 500 flat groups above do not count in this listing.
        auto db = must(db::Database::Open(dir.path() + "/groups.db"), "open");
        must(db::Migrate(*db), "migrate");
        connections::ConnectionService svc(db);
        fillNestedGroups(*db, svc, rng, 1000);
        result("ListGroups (1,000 nested groups)", medianMs([&] { must(svc.ListGroups(), "groups"); }), "< 20 ms");
    }

    const std::string conf = makeMobaConf();
    std::fprintf(stderr, ".mobaconf: %zu bytes\n", conf.size());
    std::size_t sessions = 0;
    result("parse .mobaconf (10k sessions)",
           medianMs([&] { sessions = importer::parseMobaConf(conf).Connections.size(); }), "< 50 ms");
    // A parser that dropped sessions would look faster, so a wrong count ends the run.
    if (sessions != 10000) {
        std::fprintf(stderr, "parsed %zu sessions, expected 10000\n", sessions);
        return 1;
    }

    // Each import goes into a fresh data directory, so every run stores the same.
    int run = 0;
    std::unique_ptr<app::TarnelApp> facade;
    auto fresh = [&] {
        std::string data = dir.path() + "/import-" + std::to_string(run++);
        ::setenv("APPDATA", data.c_str(), 1);
        facade = must(app::TarnelApp::New("bench"), "start");
    };
    std::vector<double> ms;
    // Timed by hand because medianMs would include fresh() in the figure; there is no warm-up run
    // here.
    for (int i = 0; i < 5; ++i) {
        fresh();
        auto t0 = std::chrono::steady_clock::now();
        auto r = must(facade->ImportMobaConf(conf), "import");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Read back after the clock has stopped, so the check costs the figure nothing.
        auto stored = must(facade->Connections().ListConnections(), "list").size();
        if (stored != r.Connections.size()) {
            std::fprintf(stderr, "stored %zu of %zu connections\n", stored, r.Connections.size());
            return 1;
        }
        // Closes this app before the next starts; assigning over it in fresh() would build the new
        // one while the old was still open.
        facade.reset();
    }
    std::sort(ms.begin(), ms.end());
    result("ImportMobaConf (10k sessions)", ms[ms.size() / 2], "< 2000 ms");
    return 0;
}
