// TarnelApp::ImportMobaConf: reads a MobaXterm export and stores what it found.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "importer/mobaconf_importer.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace tarnel::app {
namespace {

// One item that could not be stored, logged once the outcome is known.
struct ItemFailure {
    const char* msg;
    const char* key;
    std::string name;
    Error error;
};

struct StoreOutcome {
    std::vector<ItemFailure> failures;
    bool transactionLost = false; // SQLite rolled the transaction back itself
    plugin::ImportReport report;  // counts and the store's own skipped items
};

// What makes a saved connection the same one again.
using ConnectionKey = std::tuple<std::string, std::string, int, std::string, std::int64_t>; // group 0: none

// Groups by parent (0 for the top level) and name; the oldest wins when the
// store already holds twins.
Result<std::map<std::pair<std::int64_t, std::string>, std::int64_t>> existingGroups(db::Connection& c)
{
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> out;
    auto stmt = TRY(c.prepare("SELECT id, name, parent_id FROM groups ORDER BY id"));
    while (TRY(stmt.step())) out.try_emplace({stmt.optInt64(2).value_or(0), stmt.text(1)}, stmt.int64(0));
    return out;
}

Result<std::set<ConnectionKey>> existingConnections(db::Connection& c)
{
    std::set<ConnectionKey> out;
    auto stmt = TRY(c.prepare("SELECT name, hostname, port, protocol, group_id FROM connections"));
    while (TRY(stmt.step()))
        out.emplace(stmt.text(0), stmt.text(1), static_cast<int>(stmt.int64(2)), stmt.text(3), stmt.optInt64(4).value_or(0));
    return out;
}

theme::Theme toTheme(const plugin::ImportTheme& it)
{
    theme::Theme t;
    t.Name = it.Name;
    t.Foreground = it.Foreground;
    t.Background = it.Background;
    t.Cursor = it.Cursor;
    std::string* colours[] = {&t.Black,       &t.Red,         &t.Green,        &t.Yellow,       &t.Blue,
                              &t.Magenta,     &t.Cyan,        &t.White,        &t.BrightBlack,  &t.BrightRed,
                              &t.BrightGreen, &t.BrightYellow, &t.BrightBlue,  &t.BrightMagenta, &t.BrightCyan,
                              &t.BrightWhite};
    for (std::size_t i = 0; i < it.Colors.size(); ++i) *colours[i] = it.Colors[i];
    return t;
}

std::string notStored(const Error& e) { return "could not be stored (" + e.message() + ")"; }

// Stores every group, connection and host key of r, and its theme, on c.
// Each item is a single statement, which SQLite undoes on its own when it
// fails, so one bad item never takes the others with it, inside a
// transaction or not. Folders already in the store are reused and
// connections already in it are left out, so importing again adds nothing.
Result<StoreOutcome> storeImport(db::Connection& c, connections::ConnectionService& conns, theme::ThemeService& themes,
                                 const plugin::ImportResult& r, bool inTransaction)
{
    StoreOutcome out;
    auto& report = out.report;
    // After an error that ends the whole transaction, later statements would
    // run outside it; stop so the caller can start over.
    auto lost = [&] { return inTransaction && !c.inTransaction(); };

    // The parser lists parents before their children.
    auto groups = TRY(existingGroups(c));
    std::unordered_map<std::string, std::int64_t> groupIDs; // by path
    for (const auto& g : r.Groups) {
        std::int64_t parent = 0;
        if (!g.ParentName.empty()) {
            auto it = groupIDs.find(g.ParentName);
            if (it == groupIDs.end()) {
                report.Skipped.push_back({"group", g.Path, "its parent folder could not be stored"});
                continue;
            }
            parent = it->second;
        }
        if (auto it = groups.find({parent, g.Name}); it != groups.end()) {
            groupIDs[g.Path] = it->second;
            ++report.GroupsReused;
            continue;
        }
        auto id = conns.insertGroup(c, g.Name, parent ? std::optional(parent) : std::nullopt);
        if (!id.ok()) {
            report.Skipped.push_back({"group", g.Path, notStored(id.error())});
            out.failures.push_back({"failed to create group during import", "name", g.Name, std::move(id).error()});
            if ((out.transactionLost = lost())) return out;
            continue;
        }
        groups.emplace(std::pair(parent, g.Name), *id);
        groupIDs[g.Path] = *id;
        ++report.GroupsCreated;
    }

    auto present = TRY(existingConnections(c));
    std::set<ConnectionKey> added;
    for (const auto& ic : r.Connections) {
        connections::CreateConnectionInput in;
        in.Name = ic.Name;
        in.Hostname = ic.Hostname;
        in.Port = ic.Port;
        in.Protocol = ic.Protocol;
        if (!ic.GroupName.empty())
            if (auto it = groupIDs.find(ic.GroupName); it != groupIDs.end()) in.GroupID = it->second;
        in.Notes = ic.Notes;
        // The page logs in with options.username when there is no credential.
        nlohmann::json options = nlohmann::json::object();
        if (!ic.Username.empty()) options["username"] = ic.Username;
        in.Options = options.dump();

        ConnectionKey key{in.Name, in.Hostname, in.Port, in.Protocol, in.GroupID.value_or(0)};
        if (present.contains(key)) {
            report.Skipped.push_back({"connection", ic.Name, "already present"});
            continue;
        }
        if (added.contains(key)) {
            report.Skipped.push_back({"connection", ic.Name, "listed twice in the file"});
            continue;
        }
        if (auto id = conns.insertConnection(c, in); !id.ok()) {
            report.Skipped.push_back({"connection", ic.Name, notStored(id.error())});
            out.failures.push_back(
                {"failed to create connection during import", "name", ic.Name, std::move(id).error()});
            if ((out.transactionLost = lost())) return out;
            continue;
        }
        added.insert(std::move(key));
        ++report.ConnectionsCreated;
    }

    // A key already known for the host, port and type is left untouched.
    for (const auto& k : r.HostKeys) {
        const std::string name = k.Hostname + ":" + std::to_string(k.Port) + " " + k.KeyType;
        auto st = c.run("INSERT INTO host_keys (hostname, port, key_type, fingerprint) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (hostname, port, key_type) DO NOTHING",
                        k.Hostname, k.Port, k.KeyType, k.Fingerprint);
        if (!st.ok()) {
            report.Skipped.push_back({"hostKey", name, notStored(st.error())});
            out.failures.push_back({"failed to store host key during import", "hostname", k.Hostname, std::move(st).error()});
            if ((out.transactionLost = lost())) return out;
            continue;
        }
        if (c.changes() > 0) ++report.HostKeysStored;
        else report.Skipped.push_back({"hostKey", name, "a key of this type is already known for this host"});
    }

    if (r.Theme) {
        if (auto st = themes.upsertUserTheme(c, toTheme(*r.Theme)); st.ok()) {
            report.ThemeStored = true;
        } else {
            report.Skipped.push_back({"theme", r.Theme->Name, notStored(st.error())});
            out.failures.push_back({"failed to store theme during import", "name", r.Theme->Name, std::move(st).error()});
            if ((out.transactionLost = lost())) return out;
        }
    }
    return out;
}

} // namespace

Result<plugin::ImportResult> TarnelApp::ImportMobaConf(const std::string& text)
{
    auto result = TRY_WRAP(importer::MobaConfImporter().Parse(text), "parse mobaconf");

    // One transaction makes thousands of inserts one disk sync instead of
    // thousands. Should the transaction itself fail (it cannot begin, or
    // cannot commit), nothing of it stays and the items are stored again one
    // statement at a time.
    StoreOutcome outcome;
    auto st = db_->transaction([&](db::Connection& c) -> Status {
        outcome = TRY(storeImport(c, *connections_, *themes_, result, true));
        if (outcome.transactionLost) return outcome.failures.back().error;
        return ok();
    });
    if (!st.ok()) {
        log::warn("import transaction failed, storing items one by one", {{"error", st.error()}});
        auto again = db_->with([&](db::Connection& c) -> Result<StoreOutcome> {
            return storeImport(c, *connections_, *themes_, result, false);
        });
        if (again.ok()) {
            outcome = std::move(again).value();
        } else {
            log::warn("failed to store import", {{"error", again.error()}});
            outcome.report = {}; // the first pass was rolled back: nothing of it counts
        }
    }
    for (const auto& f : outcome.failures) log::warn(f.msg, {{f.key, f.name}, {"error", f.error}});

    // What the parser left out comes first, then what the store did.
    auto parsed = std::move(result.Report.Skipped);
    result.Report = std::move(outcome.report);
    parsed.insert(parsed.end(), std::make_move_iterator(result.Report.Skipped.begin()),
                  std::make_move_iterator(result.Report.Skipped.end()));
    result.Report.Skipped = std::move(parsed);

    log::info("mobaconf import complete", {{"groups", result.Groups.size()},
                                           {"connections", result.Connections.size()},
                                           {"hostKeys", result.HostKeys.size()}});
    return result;
}

} // namespace tarnel::app
