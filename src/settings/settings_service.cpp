/*
 * Reads and writes the settings table, one statement per call. Program code uses Set and Delete,
 * while calls from the window pass through IsReserved first and reach the same two methods only
 * for keys not on its list.
 */
#include "settings/settings_service.h"

namespace tarnel::settings {

Result<std::string> SettingsService::Get(const std::string& key) const
{
    // A database error leaves through TRY; only a missing row turns into the empty text.
    auto row = TRY(db_->queryOne("SELECT value FROM settings WHERE key = ?", [](db::Statement& s) { return s.text(0); }, key));
    return row.value_or(std::string());
}

std::string SettingsService::GetDefault(const std::string& key, const std::string& fallback) const
{
    auto value = Get(key);
    // A stored empty text counts as unset, so it cannot override the fallback.
    if (!value.ok() || value->empty()) return fallback;
    return std::move(value).value();
}

Status SettingsService::Set(const std::string& key, const std::string& value)
{
    return db_->with([&](db::Connection& c) { return setOn(c, key, value); });
}

Status SettingsService::setOn(db::Connection& c, const std::string& key, const std::string& value)
{
    // Here excluded.value is the value the insert tried to write, so an existing row takes the new
    // text.
    return c.run("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key, value);
}

Status SettingsService::Delete(const std::string& key)
{
    return db_->exec("DELETE FROM settings WHERE key = ?", key);
}

bool SettingsService::IsReserved(std::string_view key)
{
    // The copilot's endpoints too: a page that could change the token
    // address would receive the next refresh token.
    static constexpr std::string_view reserved[] = {"vault_salt", "vault_check", "ai_access_token", "ai_refresh_token",
                                                    "ai_token_expires_at", "ai_api_key", "ai_api_url", "ai_oauth_authorize_url",
                                                    "ai_oauth_token_url", "ai_oauth_client_id"};
    // The match is exact and case-sensitive; a new key of this kind must be added to the list
    // above.
    for (auto r : reserved)
        if (key == r) return true;
    return false;
}

namespace {

Error refused(const std::string& key)
{
    return Error("the setting \"" + key + "\" belongs to the vault or the copilot and cannot be changed from the window");
}

} // namespace

Status SettingsService::SetFromWindow(const std::string& key, const std::string& value)
{
    // The refusal comes before any database access, so the stored value stays untouched.
    if (IsReserved(key)) return refused(key);
    return Set(key, value);
}

Status SettingsService::DeleteFromWindow(const std::string& key)
{
    if (IsReserved(key)) return refused(key);
    return Delete(key);
}

} // namespace tarnel::settings
