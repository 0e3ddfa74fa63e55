#pragma once
// Text values under text keys. A missing key reads as the empty text. No cache
// and no lock of its own: every call goes to the database.

#include "base/error.h"
#include "db/database.h"

#include <memory>
#include <string>

namespace tarnel::settings {

class SettingsService {
public:
    explicit SettingsService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // The stored value; "" and no error when the key is absent.
    Result<std::string> Get(const std::string& key) const;
    // The stored value, or fallback when it is empty or cannot be read.
    std::string GetDefault(const std::string& key, const std::string& fallback) const;
    // Inserts or replaces, in one statement.
    Status Set(const std::string& key, const std::string& value);
    // Deleting an absent key succeeds.
    Status Delete(const std::string& key);

    // Set and Delete as the window may call them: the vault's and the
    // copilot's keys are written only by the program's own code, so a page
    // script cannot remove the check value and then replace the vault.
    Status SetFromWindow(const std::string& key, const std::string& value);
    Status DeleteFromWindow(const std::string& key);
    static bool IsReserved(std::string_view key);

    // The same upsert as Set on a connection the caller holds, so it can be
    // part of a transaction.
    static Status setOn(db::Connection& c, const std::string& key, const std::string& value);

private:
    std::shared_ptr<db::Database> db_;
};

} // namespace tarnel::settings
