#pragma once
// The terminal colour themes in the themes table: the seven built-ins, seeded
// at every start, and any rows other code adds. Holds only the database
// handle; no cache and no lock.

#include "base/error.h"
#include "db/database.h"
#include "theme/theme.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnel::theme {

class ThemeService {
public:
    explicit ThemeService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // Inserts each built-in theme that is missing by name; an existing row of
    // that name is left as it is. Stops at the first failure.
    Status SeedBuiltins();
    // Built-in themes first, then by name (byte-wise).
    Result<std::vector<Theme>> List() const;
    // Exact, case-sensitive name.
    Result<Theme> GetByName(const std::string& name) const;
    // Adds a user theme, or replaces the colours of the user theme of the same
    // name. Fails, changing nothing, when a built-in theme has that name.
    Status UpsertUserTheme(const Theme& t);
    // The same on a connection the caller holds (an import's transaction).
    Status upsertUserTheme(db::Connection& c, const Theme& t);

private:
    std::shared_ptr<db::Database> db_;
};

} // namespace tarnel::theme
