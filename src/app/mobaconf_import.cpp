// TarnelApp::ImportMobaConf: reads a MobaXterm export and stores what it found.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "importer/mobaconf_importer.h"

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
};

// Stores every group, connection and host key of r on c. Each item is a
// single INSERT, which SQLite undoes on its own when it fails, so one bad
// item never takes the others with it, inside a transaction or not.
StoreOutcome storeImport(db::Connection& c, connections::ConnectionService& conns, const plugin::ImportResult& r,
                         bool inTransaction)
{
    StoreOutcome out;
    // After an error that ends the whole transaction, later statements would
    // run outside it; stop so the caller can start over.
    auto lost = [&] { return inTransaction && !c.inTransaction(); };

    // A later group of the same name replaces an earlier one here.
    std::unordered_map<std::string, std::int64_t> groupIDs;
    for (const auto& g : r.Groups) {
        auto id = conns.insertGroup(c, g.Name, std::nullopt);
        if (!id.ok()) {
            out.failures.push_back({"failed to create group during import", "name", g.Name, std::move(id).error()});
            if ((out.transactionLost = lost())) return out;
            continue;
        }
        groupIDs[g.Name] = *id;
    }

    for (const auto& ic : r.Connections) {
        connections::CreateConnectionInput in;
        in.Name = ic.Name;
        in.Hostname = ic.Hostname;
        in.Port = ic.Port;
        in.Protocol = ic.Protocol;
        if (!ic.GroupName.empty())
            if (auto it = groupIDs.find(ic.GroupName); it != groupIDs.end()) in.GroupID = it->second;
        in.Notes = ic.Notes;
        // The user name has no place to go: connections carry none and no
        // credential is made for it.
        if (auto id = conns.insertConnection(c, in); !id.ok()) {
            out.failures.push_back(
                {"failed to create connection during import", "name", ic.Name, std::move(id).error()});
            if ((out.transactionLost = lost())) return out;
        }
    }

    // A key already known for the host, port and type is left untouched.
    for (const auto& k : r.HostKeys) {
        auto st = c.run("INSERT INTO host_keys (hostname, port, key_type, fingerprint) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (hostname, port, key_type) DO NOTHING",
                        k.Hostname, k.Port, k.KeyType, k.Fingerprint);
        if (!st.ok()) {
            out.failures.push_back({"failed to store host key during import", "hostname", k.Hostname, std::move(st).error()});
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
        outcome = storeImport(c, *connections_, result, true);
        if (outcome.transactionLost) return outcome.failures.back().error;
        return ok();
    });
    if (!st.ok()) {
        log::warn("import transaction failed, storing items one by one", {{"error", st.error()}});
        auto again = db_->with([&](db::Connection& c) -> Result<StoreOutcome> {
            return storeImport(c, *connections_, result, false);
        });
        if (again.ok()) outcome = std::move(again).value();
        else log::warn("failed to store import", {{"error", again.error()}});
    }
    for (const auto& f : outcome.failures) log::warn(f.msg, {{f.key, f.name}, {"error", f.error}});

    log::info("mobaconf import complete", {{"groups", result.Groups.size()},
                                           {"connections", result.Connections.size()},
                                           {"hostKeys", result.HostKeys.size()}});
    return result;
}

} // namespace tarnel::app
