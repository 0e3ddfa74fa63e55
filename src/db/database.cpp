/*
 * Opens the SQLite file and lends out pooled connections, each with its own cache of prepared
 * statements. Open prepares the folder, the file and the first connection; acquire opens more when
 * none is idle. release rolls back an unfinished transaction before a connection returns to the
 * pool. A Statement only borrows from its connection's cache: it resets the statement when it
 * ends, and the connection finalizes it. The mutex guards just the idle list and connections are
 * opened without SQLite's own locking, so two threads must not use one connection at once.
 */
#include "db/database.h"

#include "base/fs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace tarnel::db {
namespace {

// Limits the idle connections, not the open ones: with eight idle, a ninth that comes back is
// closed.
constexpr std::size_t maxIdle = 8;

Error sqliteError(sqlite3* db)
{
    // SQLite leaves the handle null only when it could not allocate one.
    if (!db) return Error("out of memory");
    // The one failure of a write that a person can mend at once.
    if (sqlite3_errcode(db) == SQLITE_FULL) return Error("the disk is full (" + std::string(sqlite3_errmsg(db)) + ")");
    return Error(sqlite3_errmsg(db));
}

// An Error is compared by its text, so this looks for SQLite's standard phrase for the code. The
// phrase survives wrapping: the disk-full message above still carries SQLite's own text in its
// parentheses.
bool mentions(const Error& e, int code)
{
    return e.message().find(sqlite3_errstr(code)) != std::string::npos;
}

} // namespace

// Statement ------------------------------------------------------------------

Statement::~Statement()
{
    if (stmt_) {
        // The statement stays in the cache for the next user. The reset ends its read, and
        // clearing the bindings is a separate step because a reset keeps them.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
Statement& Statement::bind(int index, std::nullptr_t)
{
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the step. A view
    // whose data pointer is null is bound as NULL, not as an empty text.
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset, since a later call on the handle may replace it.
    Error err = conn_->lastError();
    sqlite3_reset(stmt_);
    return err;
}

Status Statement::run()
{
    while (TRY(step())) {
    }
    return ok();
}

bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    // The length is asked for after the text: sqlite3_column_text may convert the value, and the
    // byte count must be that of the converted form.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::optInt64(int col) const
{
    // Without this test NULL would read as 0 and pass for a real id.
    if (isNull(col)) return std::nullopt;
    return int64(col);
}

std::optional<std::string> Statement::optText(int col) const
{
    if (isNull(col)) return std::nullopt;
    return text(col);
}

// Connection -----------------------------------------------------------------

Connection::~Connection()
{
    // Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection alive
    // until the last of them is gone.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    std::string key(sql);
    // The key is the exact SQL text, so values belong in parameters, or each one would add an
    // entry. Two live Statements with the same text on one connection would share a cursor and
    // bindings; the first must end before the second is prepared.
    if (auto it = cache_.find(key); it != cache_.end()) return Statement(it->second, this);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return lastError();
    cache_.emplace(std::move(key), stmt);
    return Statement(stmt, this);
}

Status Connection::exec(std::string_view sql)
{
    std::string text(sql); // sqlite3_exec wants a terminated string
    char* msg = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        sqlite3_free(msg); // the same text stays on the handle
        return sqliteError(db_);
    }
    return ok();
}

std::int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::inTransaction() const { return !sqlite3_get_autocommit(db_); }
Error Connection::lastError() const { return sqliteError(db_); }

// Database -------------------------------------------------------------------

Result<std::shared_ptr<Database>> Database::Open(const std::string& path)
{
    TRY_STATUS_WRAP(fs::makeDirs(fs::dirName(path), 0700), "create db directory");
    // SQLite would create the file 0644 (less the umask) and gives the -wal and
    // -shm files the database's mode: a new file starts private, so they do too.
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    auto first = TRY(openConnection(path, true));
    std::shared_ptr<Database> db(new Database(path));
    db->idle_.push_back(std::move(first));
    return db;
}

Database::~Database() = default;

Result<std::unique_ptr<Connection>> Database::openConnection(const std::string& path, bool first)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed.
        Error err = sqliteError(raw);
        sqlite3_close_v2(raw);
        return wrap("open database", err);
    }
    // From here on the Connection owns the handle, so each early return closes it.
    std::unique_ptr<Connection> conn(new Connection(raw));
    sqlite3_extended_result_codes(raw, 1);

    // The journal mode lives in the file; asking again on later connections is
    // cheap and confirms it.
    {
        auto stmt = conn->prepare("PRAGMA journal_mode=WAL");
        if (!stmt.ok()) return wrap("set WAL mode", stmt.error());
        auto row = stmt->step();
        if (!row.ok()) return wrap("set WAL mode", row.error());
        // SQLite answers with the mode now in force and does not treat a refused change as an
        // error, so the text has to be compared. Only the first connection insists on WAL.
        if (!*row || stmt->text(0) != "wal") {
            if (first) return wrap("set WAL mode", Error("journal mode is " + (*row ? stmt->text(0) : std::string("unknown"))));
        }
    }
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return wrap("set busy_timeout", conn->lastError());
    // This setting belongs to the connection and is not kept in the file, so each new connection
    // has to turn it on.
    if (auto st = conn->exec("PRAGMA foreign_keys = ON"); !st.ok()) return wrap("enable foreign keys", st.error());
    // Deleted secrets are overwritten with zeros, not left in free space.
    if (auto st = conn->exec("PRAGMA secure_delete = ON"); !st.ok()) return wrap("enable secure delete", st.error());
    return conn;
}

std::string describeOpenFailure(const Error& e, const std::string& path)
{
    if (mentions(e, SQLITE_NOTADB) || mentions(e, SQLITE_CORRUPT))
        return "The database file " + path + " is damaged or is not a Tarnel database. It was left as it is: move it "
               "away to start with an empty one, or put back a backup.";
    if (mentions(e, SQLITE_BUSY) || mentions(e, SQLITE_LOCKED))
        return "The database file " + path + " is locked by another program. Close that program, then start Tarnel again.";
    if (mentions(e, SQLITE_READONLY) || mentions(e, SQLITE_CANTOPEN) || e.message().find("mkdir ") != std::string::npos)
        return "Tarnel cannot write its data folder " + fs::dirName(path) + ". Make it writable for your user, then start "
               "Tarnel again.";
    if (mentions(e, SQLITE_FULL)) return "The disk that holds " + path + " is full. Free some space, then start Tarnel again.";
    // An empty text means that no advice fits the error.
    return "";
}

Status Database::Checkpoint()
{
    return with([](Connection& c) -> Status {
        auto stmt = TRY_WRAP(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        // A blocked checkpoint comes back as a row with 1 in its first column, not as a failed
        // step.
        if (!TRY_WRAP(stmt.step(), "checkpoint")) return ok();
        // A reader on another connection keeps the WAL from being emptied.
        if (stmt.int64(0) != 0) return Error("checkpoint: the database is busy");
        return ok();
    });
}

Status Database::Compact()
{
    // In WAL mode VACUUM writes the rebuilt database to the log, so the second checkpoint is what
    // brings it into the main file and shrinks it. A busy database stops the work before the
    // vacuum starts.
    TRY_STATUS(Checkpoint());
    TRY_STATUS_WRAP(with([](Connection& c) { return c.exec("VACUUM"); }), "vacuum");
    return Checkpoint();
}

Result<Database::Lease> Database::acquire()
{
    {
        // The lock ends with this block, so opening a new connection does not hold up other
        // borrowers.
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            Connection* c = idle_.back().release();
            idle_.pop_back();
            return Lease(c, Returner{this});
        }
    }
    auto conn = TRY(openConnection(path_, false));
    return Lease(conn.release(), Returner{this});
}

void Database::release(Connection* c)
{
    // Declared before the lock and so destroyed after it: a surplus connection is closed once the
    // mutex is free.
    std::unique_ptr<Connection> owned(c);
    // A lease given back inside an open transaction (an early return in the
    // middle of one) must not leak it to the next borrower.
    if (!sqlite3_get_autocommit(c->raw())) (void)c->exec("ROLLBACK");
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle) idle_.push_back(std::move(owned));
}

} // namespace tarnel::db
