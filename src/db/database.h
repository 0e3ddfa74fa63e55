#pragma once
// The one database of the process: a small pool of SQLite connections to the
// same file. Every connection runs with WAL, a 5000 ms busy time-out and
// foreign keys on. A connection is lent to one caller at a time, so a
// transaction never mixes with another thread's statements.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnel::db {

class Connection;

// A prepared statement borrowed from its connection's cache; reset when it goes.
class Statement {
public:
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), conn_(o.conn_) { o.stmt_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds are 1-based, as in SQLite.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value)
    {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    template <typename... A>
    Statement& bindAll(A&&... args)
    {
        int i = 0;
        (bind(++i, std::forward<A>(args)), ...);
        return *this;
    }

    // true while a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, for statements without rows.
    Status run();

    bool isNull(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const; // "" for NULL
    std::optional<std::int64_t> optInt64(int col) const;
    std::optional<std::string> optText(int col) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, Connection* conn) : stmt_(stmt), conn_(conn) {}
    sqlite3_stmt* stmt_;
    Connection* conn_;
};

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Prepares sql once per connection and keeps it for later calls.
    Result<Statement> prepare(std::string_view sql);
    // Runs a batch of statements (no parameters, no rows).
    Status exec(std::string_view sql);

    template <typename... A>
    Status run(std::string_view sql, A&&... args)
    {
        auto stmt = TRY(prepare(sql));
        stmt.bindAll(std::forward<A>(args)...);
        return stmt.run();
    }

    std::int64_t lastInsertId() const;
    int changes() const;
    // False in autocommit mode, also after SQLite rolled a transaction back
    // on its own (a full disk, for one).
    bool inTransaction() const;
    Error lastError() const;
    sqlite3* raw() const { return db_; }

private:
    friend class Database;
    friend class Statement;
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A sentence for a person when opening or preparing the database at path
// failed for a reason they can act on (damaged, locked, read-only, full);
// empty otherwise.
std::string describeOpenFailure(const Error& e, const std::string& path);

class Database : public std::enable_shared_from_this<Database> {
public:
    // Creates the file's directory (0700) and opens the first connection.
    static Result<std::shared_ptr<Database>> Open(const std::string& path);
    ~Database();

    const std::string& path() const { return path_; }

    // Lends a connection to f for the duration of the call.
    template <typename F>
    auto with(F&& f) -> decltype(f(std::declval<Connection&>()))
    {
        auto lease = TRY(acquire());
        return f(*lease);
    }

    // Runs f inside BEGIN IMMEDIATE ... COMMIT; an error from f rolls back.
    template <typename F>
    auto transaction(F&& f) -> decltype(f(std::declval<Connection&>()))
    {
        auto lease = TRY(acquire());
        TRY_STATUS(lease->exec("BEGIN IMMEDIATE"));
        auto result = f(*lease);
        if (!result.ok()) {
            (void)lease->exec("ROLLBACK");
            return result;
        }
        if (auto st = lease->exec("COMMIT"); !st.ok()) {
            (void)lease->exec("ROLLBACK");
            return std::move(st).error();
        }
        return result;
    }

    // Copies the WAL into the file and empties it. With secure_delete on, what
    // a delete or an overwrite removed is zeroed in the file, and the WAL no
    // longer holds the pages as they were.
    Status Checkpoint();
    // Checkpoint, then rebuilds the file without its free pages.
    Status Compact();

    // One statement without rows.
    template <typename... A>
    Status exec(std::string_view sql, A&&... args)
    {
        return with([&](Connection& c) { return c.run(sql, std::forward<A>(args)...); });
    }

    // Every row of a query, each turned into a value by row(stmt).
    template <typename Row, typename... A>
    auto query(std::string_view sql, Row&& row, A&&... args)
        -> Result<std::vector<decltype(row(std::declval<Statement&>()))>>
    {
        using T = decltype(row(std::declval<Statement&>()));
        return with([&](Connection& c) -> Result<std::vector<T>> {
            auto stmt = TRY(c.prepare(sql));
            stmt.bindAll(std::forward<A>(args)...);
            std::vector<T> out;
            while (TRY(stmt.step())) out.push_back(row(stmt));
            return out;
        });
    }

    // The first row of a query, or nothing when there is none.
    template <typename Row, typename... A>
    auto queryOne(std::string_view sql, Row&& row, A&&... args)
        -> Result<std::optional<decltype(row(std::declval<Statement&>()))>>
    {
        using T = decltype(row(std::declval<Statement&>()));
        return with([&](Connection& c) -> Result<std::optional<T>> {
            auto stmt = TRY(c.prepare(sql));
            stmt.bindAll(std::forward<A>(args)...);
            if (!TRY(stmt.step())) return std::optional<T>();
            return std::optional<T>(row(stmt));
        });
    }

private:
    struct Returner {
        Database* db;
        void operator()(Connection* c) const { db->release(c); }
    };
    using Lease = std::unique_ptr<Connection, Returner>;

    explicit Database(std::string path) : path_(std::move(path)) {}
    static Result<std::unique_ptr<Connection>> openConnection(const std::string& path, bool first);
    Result<Lease> acquire();
    void release(Connection* c);

    std::string path_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> idle_; // guarded by mu_
};

} // namespace tarnel::db
