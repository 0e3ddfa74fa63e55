/*
 * Sorts pointers to the scripts by path, then runs them in turn on one borrowed connection.
 */
#include "db/migrate.h"

#include <algorithm>
#include <vector>

namespace tarnel::db {

Status Migrate(Database& db, std::span<const EmbeddedFile> scripts)
{
    std::vector<const EmbeddedFile*> sorted;
    for (const auto& f : scripts) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->path < b->path; });
    return db.with([&](Connection& conn) -> Status {
        for (const EmbeddedFile* f : sorted) {
            // The first failure ends the run; no transaction is opened here around the scripts, so
            // earlier ones are not rolled back.
            if (auto st = conn.exec(f->data); !st.ok())
                return wrap("execute migration " + std::string(f->path), std::move(st).error());
        }
        return ok();
    });
}

} // namespace tarnel::db
