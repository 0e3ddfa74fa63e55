#pragma once

#include "base/embedded.h"
#include "base/error.h"
#include "db/database.h"

#include <span>

namespace tarnel::db {

// The migration scripts held inside the executable.
std::span<const EmbeddedFile> migrationScripts();

// Runs every script in byte order of its name, at every start; each script only
// creates what is missing, so running it again changes nothing.
Status Migrate(Database& db, std::span<const EmbeddedFile> scripts = migrationScripts());

} // namespace tarnel::db
