#pragma once
// Saved hosts (the connections table) and the groups they are sorted into (the
// groups table). No state beyond the database handle: no cache and no lock;
// the database serialises concurrent callers.

#include "base/error.h"
#include "connections/records.h"
#include "db/database.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::connections {

class ConnectionService {
public:
    explicit ConnectionService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // Connections.
    Result<Connection> CreateConnection(const CreateConnectionInput& in);
    Result<Connection> GetConnection(std::int64_t id) const;
    // Ordered by sort order, then name (byte-wise).
    Result<std::vector<Connection>> ListConnections() const;
    // Assigns the present fields; credentialId is always assigned, so an input
    // without it clears the credential.
    Result<Connection> UpdateConnection(std::int64_t id, const UpdateConnectionInput& in);
    Status DeleteConnection(std::int64_t id);
    // Stamps the connection's last use with the database's current time.
    Status MarkConnected(std::int64_t id);
    // LIKE over name, hostname, tags text and notes; "%" and "_" in the query
    // are wildcards. Recently used first, never used last.
    Result<std::vector<Connection>> Search(const std::string& query) const;
    // Connections whose tag list holds tag exactly, by name.
    Result<std::vector<Connection>> FilterByTag(const std::string& tag) const;

    // Groups.
    Result<Group> CreateGroup(const std::string& name, std::optional<std::int64_t> parentID);
    // The top-level groups, each with its children to any depth.
    Result<std::vector<Group>> ListGroups() const;
    Status RenameGroup(std::int64_t id, const std::string& name);
    // Moves a group with everything in it under parentID (nullopt: the top
    // level). Never into itself or its own subgroups, and never next to a
    // sibling of the same name.
    Status MoveGroup(std::int64_t id, std::optional<std::int64_t> parentID);
    // Child groups become top level and connections ungrouped (foreign keys).
    Status DeleteGroup(std::int64_t id);

    // The inserts behind CreateGroup and CreateConnection on a connection the
    // caller holds, so an import can run many of them in one transaction.
    // They return the new row id and read nothing back.
    Result<std::int64_t> insertGroup(db::Connection& c, const std::string& name, std::optional<std::int64_t> parentID);
    Result<std::int64_t> insertConnection(db::Connection& c, const CreateConnectionInput& in);

private:
    // Runs a connection query (failing with "<phrase>: ...") and reads its rows.
    Result<std::vector<Connection>> scanConnections(std::string_view sql, std::string_view phrase,
                                                    const std::optional<std::string>& arg) const;

    std::shared_ptr<db::Database> db_;
};

} // namespace tarnel::connections
