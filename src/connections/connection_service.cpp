#include "connections/connection_service.h"

#include <algorithm>

#include "base/log.h"
#include "base/time_text.h"
#include "db/no_rows.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace tarnel::connections {
namespace {

// The fifteen columns every read returns, in this order.
constexpr std::string_view kColumns =
    "id, name, hostname, port, protocol, group_id, credential_id, color, tags, notes, options, "
    "sort_order, last_connected, created_at, updated_at";

// The same for Search and FilterByTag, which read a NULL options as "{}".
constexpr std::string_view kListColumns =
    "c.id, c.name, c.hostname, c.port, c.protocol, c.group_id, c.credential_id, c.color, c.tags, c.notes, "
    "COALESCE(c.options, '{}'), c.sort_order, c.last_connected, c.created_at, c.updated_at";

// The common form of a tags text, a list of plain ASCII strings without
// escapes, read without building a JSON tree. Anything else returns nothing
// and goes to the full parser.
std::optional<std::vector<std::string>> decodePlainTags(std::string_view text)
{
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    std::vector<std::string> tags;
    skipSpace();
    if (i == text.size() || text[i++] != '[') return std::nullopt;
    skipSpace();
    if (i < text.size() && text[i] == ']') {
        ++i;
    } else {
        for (;;) {
            if (i == text.size() || text[i++] != '"') return std::nullopt;
            std::size_t start = i;
            while (i < text.size() && text[i] != '"') {
                auto c = static_cast<unsigned char>(text[i]);
                if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
                ++i;
            }
            if (i == text.size()) return std::nullopt;
            tags.emplace_back(text.substr(start, i - start));
            ++i;
            skipSpace();
            if (i == text.size()) return std::nullopt;
            char next = text[i++];
            if (next == ']') break;
            if (next != ',') return std::nullopt;
            skipSpace();
        }
    }
    skipSpace();
    if (i != text.size()) return std::nullopt;
    return tags;
}

// A tags text that is not a JSON list of strings reads as no tags, so one
// broken row never makes a read fail.
std::vector<std::string> decodeTags(std::string_view text)
{
    if (auto plain = decodePlainTags(text)) return std::move(*plain);
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {};
    std::vector<std::string> tags;
    tags.reserve(parsed.size());
    for (auto& e : parsed) {
        if (!e.is_string()) return {};
        tags.push_back(std::move(e.get_ref<std::string&>()));
    }
    return tags;
}

Result<std::string> encodeTags(const std::vector<std::string>& tags)
{
    if (tags.empty()) return std::string("[]");
    try {
        return nlohmann::json(tags).dump(); // strict: bytes that are not UTF-8 fail
    } catch (const nlohmann::json::exception& e) {
        return wrap("marshal tags", Error(e.what()));
    }
}

Connection readConnection(db::Statement& s)
{
    Connection c;
    c.ID = s.int64(0);
    c.Name = s.text(1);
    c.Hostname = s.text(2);
    c.Port = static_cast<int>(s.int64(3));
    c.Protocol = s.text(4);
    c.GroupID = s.optInt64(5);
    c.CredentialID = s.optInt64(6);
    c.Color = s.text(7);
    c.Tags = decodeTags(s.text(8));
    c.Notes = s.text(9);
    c.Options = s.text(10);
    c.SortOrder = static_cast<int>(s.int64(11));
    if (auto t = s.optText(12)) c.LastConnected = sqliteTimeToRFC3339(*t);
    c.CreatedAt = sqliteTimeToRFC3339(s.text(13));
    c.UpdatedAt = sqliteTimeToRFC3339(s.text(14));
    return c;
}

Group readGroup(db::Statement& s)
{
    Group g;
    g.ID = s.int64(0);
    g.Name = s.text(1);
    g.ParentID = s.optInt64(2);
    g.SortOrder = static_cast<int>(s.int64(3));
    g.Icon = s.text(4);
    g.CreatedAt = sqliteTimeToRFC3339(s.text(5));
    return g;
}

log::Attr optionalAttr(std::string_view key, const std::optional<std::int64_t>& v)
{
    return v ? log::Attr(key, static_cast<long long>(*v)) : log::Attr(key, "null");
}

// No port past 65535 or below 0 can be reached. 0 is kept: it stands for the
// protocol's own port (the RDP flow reads it so).
Status checkPort(int port)
{
    if (port < 0 || port > 65535) return Error("port " + std::to_string(port) + " is outside 1 to 65535");
    return ok();
}

// A group's name: not blank, and not the name of a sibling (case aside), so
// the tree never shows two folders that look the same.
Status checkGroupName(db::Connection& c, const std::string& name, std::optional<std::int64_t> parentID,
                      std::optional<std::int64_t> self)
{
    if (name.find_first_not_of(" \t\r\n") == std::string::npos) return Error("a group needs a name");
    auto stmt = TRY(c.prepare("SELECT 1 FROM groups WHERE name = ? COLLATE NOCASE AND parent_id IS ? AND id IS NOT ?"));
    stmt.bindAll(name, parentID, self);
    if (TRY(stmt.step())) return Error("a group named \"" + name + "\" already exists there");
    return ok();
}

} // namespace

// Connections ----------------------------------------------------------------

Result<std::int64_t> ConnectionService::insertConnection(db::Connection& c, const CreateConnectionInput& in)
{
    auto tags = TRY(encodeTags(in.Tags));
    // Port, colour and notes are stored as given, so the column defaults never
    // apply; only an empty options text becomes "{}".
    TRY_STATUS_WRAP(c.run("INSERT INTO connections (name, hostname, port, protocol, group_id, credential_id, color, "
                          "tags, notes, options) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          in.Name, in.Hostname, in.Port, in.Protocol, in.GroupID, in.CredentialID, in.Color, tags,
                          in.Notes, in.Options.empty() ? std::string("{}") : in.Options),
                    "create connection");
    return c.lastInsertId();
}

Result<Connection> ConnectionService::CreateConnection(const CreateConnectionInput& in)
{
    TRY_STATUS_WRAP(checkPort(in.Port), "create connection");
    auto id = TRY(db_->with([&](db::Connection& c) { return insertConnection(c, in); }));
    return GetConnection(id);
}

Result<Connection> ConnectionService::GetConnection(std::int64_t id) const
{
    static const std::string sql = "SELECT " + std::string(kColumns) + " FROM connections WHERE id = ?";
    auto row = TRY_WRAP(db_->queryOne(sql, readConnection, id), "get connection");
    if (!row) return wrap("get connection", db::noRows());
    return std::move(*row);
}

Result<std::vector<Connection>> ConnectionService::scanConnections(std::string_view sql, std::string_view phrase,
                                                                   const std::optional<std::string>& arg) const
{
    return db_->with([&](db::Connection& c) -> Result<std::vector<Connection>> {
        // Growing a vector of 10,000 records moves each of them about a dozen
        // times; a whole-table read knows its size beforehand.
        std::vector<Connection> out;
        if (!arg) {
            auto total = TRY_WRAP(c.prepare("SELECT count(*) FROM connections"), phrase);
            if (TRY_WRAP(total.step(), phrase)) out.reserve(static_cast<std::size_t>(total.int64(0)));
        }
        auto stmt = TRY_WRAP(c.prepare(sql), phrase);
        if (arg) stmt.bind(1, *arg);
        // SQLite runs the query at the first step: a failure there is the
        // query's own, a later one a failure while iterating.
        for (bool first = true;; first = false) {
            auto more = stmt.step();
            if (!more.ok()) return wrap(first ? phrase : "iterate connections", std::move(more).error());
            if (!*more) break;
            out.push_back(readConnection(stmt));
        }
        return out;
    });
}

Result<std::vector<Connection>> ConnectionService::ListConnections() const
{
    // Sorting whole rows inside SQLite costs three times the scan (every
    // column goes through its sorter); the same order (sort order, then the
    // name byte-wise, ties by id) is cheaper to make here.
    static const std::string sql = "SELECT " + std::string(kColumns) + " FROM connections ORDER BY id";
    auto list = TRY(scanConnections(sql, "list connections", std::nullopt));
    std::stable_sort(list.begin(), list.end(), [](const Connection& a, const Connection& b) {
        if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
        return a.Name < b.Name;
    });
    return list;
}

Result<Connection> ConnectionService::UpdateConnection(std::int64_t id, const UpdateConnectionInput& in)
{
    log::info("UpdateConnection called",
              {{"id", static_cast<long long>(id)},
               in.Name ? log::Attr("name", *in.Name) : log::Attr("name", "null"),
               optionalAttr("credentialID", in.CredentialID),
               optionalAttr("groupID", in.GroupID)});

    if (in.Port) TRY_STATUS_WRAP(checkPort(*in.Port), "update connection");

    // The statement is assembled from fixed fragments only; every value is bound.
    std::string sets = "updated_at = CURRENT_TIMESTAMP";
    if (in.Name) sets += ", name = ?";
    if (in.Hostname) sets += ", hostname = ?";
    if (in.Port) sets += ", port = ?";
    if (in.Protocol) sets += ", protocol = ?";
    if (in.GroupID || in.ClearGroup) sets += ", group_id = ?";
    sets += ", credential_id = ?"; // always: an absent credential clears it
    std::string tags;
    if (in.Tags) {
        tags = TRY_WRAP(encodeTags(*in.Tags), "update connection");
        sets += ", tags = ?";
    }
    if (in.Notes) sets += ", notes = ?";
    if (in.Color) sets += ", color = ?";
    if (in.Options) sets += ", options = ?";
    const std::string sql = "UPDATE connections SET " + sets + " WHERE id = ?";

    TRY_STATUS_WRAP(db_->with([&](db::Connection& c) -> Status {
                        auto stmt = TRY(c.prepare(sql));
                        int i = 0;
                        if (in.Name) stmt.bind(++i, *in.Name);
                        if (in.Hostname) stmt.bind(++i, *in.Hostname);
                        if (in.Port) stmt.bind(++i, *in.Port);
                        if (in.Protocol) stmt.bind(++i, *in.Protocol);
                        if (in.GroupID || in.ClearGroup) stmt.bind(++i, in.GroupID);
                        stmt.bind(++i, in.CredentialID);
                        if (in.Tags) stmt.bind(++i, tags);
                        if (in.Notes) stmt.bind(++i, *in.Notes);
                        if (in.Color) stmt.bind(++i, *in.Color);
                        if (in.Options) stmt.bind(++i, *in.Options);
                        stmt.bind(++i, id);
                        return stmt.run();
                    }),
                    "update connection");
    return GetConnection(id);
}

Status ConnectionService::DeleteConnection(std::int64_t id)
{
    TRY_STATUS_WRAP(db_->exec("DELETE FROM connections WHERE id = ?", id), "delete connection");
    return ok();
}

Result<std::vector<Connection>> ConnectionService::Search(const std::string& query) const
{
    static const std::string sql = "SELECT " + std::string(kListColumns) +
                                   " FROM connections c WHERE "
                                   "c.name LIKE ?1 COLLATE NOCASE OR c.hostname LIKE ?1 COLLATE NOCASE OR "
                                   "c.tags LIKE ?1 COLLATE NOCASE OR c.notes LIKE ?1 COLLATE NOCASE "
                                   "ORDER BY c.last_connected DESC NULLS LAST, c.name";
    // No escaping: "%" and "_" typed by the user are wildcards.
    return scanConnections(sql, "search connections", "%" + query + "%");
}

Result<std::vector<Connection>> ConnectionService::FilterByTag(const std::string& tag) const
{
    // json_each fails the whole query on one malformed row, so a tags text
    // that is not a JSON list is walked as "[]" (the same reading as
    // decodeTags). CASE evaluates lazily, unlike AND.
    static const std::string sql =
        "SELECT " + std::string(kListColumns) + " FROM connections c, json_each(CASE WHEN json_valid(c.tags) THEN "
        "CASE WHEN json_type(c.tags) = 'array' THEN c.tags ELSE '[]' END ELSE '[]' END) t "
        "WHERE t.type = 'text' AND t.value = ? ORDER BY c.name";
    return scanConnections(sql, "filter by tag", tag);
}

// Groups ---------------------------------------------------------------------

Result<std::int64_t> ConnectionService::insertGroup(db::Connection& c, const std::string& name,
                                                    std::optional<std::int64_t> parentID)
{
    TRY_STATUS_WRAP(c.run("INSERT INTO groups (name, parent_id) VALUES (?, ?)", name, parentID), "create group");
    return c.lastInsertId();
}

Result<Group> ConnectionService::CreateGroup(const std::string& name, std::optional<std::int64_t> parentID)
{
    return db_->with([&](db::Connection& c) -> Result<Group> {
        TRY_STATUS_WRAP(checkGroupName(c, name, parentID, std::nullopt), "create group");
        auto id = TRY(insertGroup(c, name, parentID));
        auto stmt = TRY_WRAP(c.prepare("SELECT id, name, parent_id, sort_order, icon, created_at FROM groups WHERE id = ?"),
                             "get created group");
        stmt.bind(1, id);
        if (!TRY_WRAP(stmt.step(), "get created group")) return wrap("get created group", db::noRows());
        return readGroup(stmt);
    });
}

Result<std::vector<Group>> ConnectionService::ListGroups() const
{
    auto rows = TRY(db_->with([&](db::Connection& c) -> Result<std::vector<Group>> {
        auto stmt = TRY_WRAP(c.prepare("SELECT id, name, parent_id, sort_order, icon, created_at FROM groups "
                                       "ORDER BY sort_order, name"),
                             "list groups");
        std::vector<Group> out;
        for (bool first = true;; first = false) {
            auto more = stmt.step();
            if (!more.ok()) return wrap(first ? "list groups" : "iterate groups", std::move(more).error());
            if (!*more) break;
            out.push_back(readGroup(stmt));
        }
        return out;
    }));

    // children[i]: indexes of the direct children of rows[i], in row order.
    std::unordered_map<std::int64_t, std::size_t> byID;
    byID.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) byID.emplace(rows[i].ID, i);
    std::vector<std::vector<std::size_t>> children(rows.size());
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].ParentID) {
            roots.push_back(i);
        } else if (auto it = byID.find(*rows[i].ParentID); it != byID.end()) {
            children[it->second].push_back(i);
        } // else: the parent is gone; the group is left out
    }

    // Assemble bottom-up without recursion, so any depth is fine. Groups in a
    // parent cycle are never reached from a root and are left out.
    std::vector<std::size_t> order; // parents before children
    std::vector<std::size_t> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        std::size_t i = stack.back();
        stack.pop_back();
        order.push_back(i);
        for (std::size_t c : children[i]) stack.push_back(c);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Group& g = rows[*it];
        g.Children.reserve(children[*it].size());
        for (std::size_t c : children[*it]) g.Children.push_back(std::move(rows[c]));
    }
    std::vector<Group> out;
    out.reserve(roots.size());
    for (std::size_t r : roots) out.push_back(std::move(rows[r]));
    return out;
}

Status ConnectionService::RenameGroup(std::int64_t id, const std::string& name)
{
    return db_->with([&](db::Connection& c) -> Status {
        auto parent = TRY_WRAP(c.prepare("SELECT parent_id FROM groups WHERE id = ?"), "rename group");
        parent.bind(1, id);
        if (!TRY_WRAP(parent.step(), "rename group")) return wrap("rename group", db::noRows());
        TRY_STATUS_WRAP(checkGroupName(c, name, parent.optInt64(0), id), "rename group");
        TRY_STATUS_WRAP(c.run("UPDATE groups SET name = ? WHERE id = ?", name, id), "rename group");
        return ok();
    });
}

Status ConnectionService::MoveGroup(std::int64_t id, std::optional<std::int64_t> parentID)
{
    return db_->with([&](db::Connection& c) -> Status {
        auto self = TRY_WRAP(c.prepare("SELECT name FROM groups WHERE id = ?"), "move group");
        self.bind(1, id);
        if (!TRY_WRAP(self.step(), "move group")) return Error("move group: the group no longer exists");
        const std::string name = self.text(0);
        if (parentID) {
            // The new parent and its ancestors; the group itself among them
            // would make a loop that cuts the branch off the tree.
            auto up = TRY_WRAP(c.prepare("WITH RECURSIVE up(id, parent_id) AS ("
                                         "  SELECT id, parent_id FROM groups WHERE id = ?1"
                                         "  UNION SELECT g.id, g.parent_id FROM groups g JOIN up ON g.id = up.parent_id)"
                                         " SELECT count(*), sum(id = ?2) FROM up"),
                               "move group");
            up.bindAll(*parentID, id);
            TRY_WRAP(up.step(), "move group");
            if (up.int64(0) == 0) return Error("move group: the target group no longer exists");
            if (up.int64(1) > 0) return Error("move group: a group cannot move into itself or one of its subgroups");
        }
        TRY_STATUS_WRAP(checkGroupName(c, name, parentID, id), "move group");
        TRY_STATUS_WRAP(c.run("UPDATE groups SET parent_id = ? WHERE id = ?", parentID, id), "move group");
        return ok();
    });
}

Status ConnectionService::MarkConnected(std::int64_t id)
{
    return db_->exec("UPDATE connections SET last_connected = CURRENT_TIMESTAMP WHERE id = ?", id);
}

Status ConnectionService::DeleteGroup(std::int64_t id)
{
    TRY_STATUS_WRAP(db_->exec("DELETE FROM groups WHERE id = ?", id), "delete group");
    return ok();
}

} // namespace tarnel::connections
