/*
 * Holds the open sessions in one map keyed by id, behind a reader-writer lock: lookups share it,
 * changes take it alone. Callers receive copies, so they keep no reference into the map and see
 * later changes only by asking again. The state is stored as given, with no check on which state
 * may follow which. For JSON, the connection time is turned into local time text.
 */
#include "session/manager.h"

#include "base/uuid.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarnel::session {
namespace {

// 2026-01-02T03:04:05.123456789+01:00
std::string localRFC3339(std::chrono::system_clock::time_point t)
{
    auto secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    // The part below one second. For a time before 1970 the remainder is negative, so a second is
    // added: -1 becomes 999999999.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
    if (nanos < 0) nanos += 1000000000;
    // Seconds east of UTC. The sign is written apart from the digits, hence the absolute values:
    // 19800 gives 5 hours and 1800 / 60 = 30 minutes, so "+05:30", and -12600 gives "-03:30".
    long offset = local.tm_gmtoff;
    std::string zone = offset == 0 ? "Z" : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    // Padding to nine digits keeps the place value before the trailing zeros go: 120000000 becomes
    // ".12" and 5000000 becomes ".005". A whole second leaves nothing, and then the dot is left
    // out too.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
        local.tm_hour, local.tm_min, local.tm_sec, frac.empty() ? "" : "." + frac, zone);
}

} // namespace

void to_json(nlohmann::json& j, const SessionInfo& s)
{
    j = nlohmann::json{{"id", s.ID}, {"connectionId", s.ConnectionID}, {"protocol", s.Protocol}, {"state", s.State},
        {"windowId", s.WindowID}, {"tabPosition", s.TabPosition}, {"connectedAt", localRFC3339(s.ConnectedAt)}};
}

Result<SessionInfo> Manager::Create(std::int64_t connectionID, const std::string& protocol)
{
    return CreateWithID(newUUID(), connectionID, protocol);
}

Result<SessionInfo> Manager::CreateWithID(const std::string& id, std::int64_t connectionID, const std::string& protocol)
{
    WriterLock lock(mu_);
    // Checked under the same exclusive lock as the insertion, so two callers cannot both take the
    // last place. With 31 sessions one more is accepted, with 32 none.
    if (sessions_.size() >= maxSessions) return Error("maximum sessions (" + std::to_string(maxSessions) + ") reached");
    // The tab position is the number of sessions before this one is added, so the first gets 0.
    // Remove does not renumber the others.
    SessionInfo info{id, connectionID, protocol, StateConnecting, "", static_cast<int>(sessions_.size()),
        std::chrono::system_clock::now()};
    // An id that is already present is overwritten: it starts again as connecting, with no window
    // and a new time.
    sessions_[id] = info;
    return info;
}

std::optional<SessionInfo> Manager::Get(const std::string& id) const
{
    ReaderLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

// The order is that of the hash map, so a caller that needs tab order has to sort by TabPosition.
std::vector<SessionInfo> Manager::List() const
{
    ReaderLock lock(mu_);
    std::vector<SessionInfo> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

Status Manager::SetState(const std::string& id, const SessionState& state)
{
    WriterLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("session " + id + " not found");
    it->second.State = state;
    return ok();
}

Status Manager::Detach(const std::string& id) { return SetState(id, StateDetached); }

// Sets state and window in one hold of the lock, so a reader cannot see the session connected but
// still with its previous window.
Status Manager::Reattach(const std::string& id, const std::string& windowID)
{
    WriterLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("session " + id + " not found");
    it->second.State = StateConnected;
    it->second.WindowID = windowID;
    return ok();
}

// An unknown id is ignored, which lets Lifecycle call this for a session that was never entered.
void Manager::Remove(const std::string& id)
{
    WriterLock lock(mu_);
    sessions_.erase(id);
}

std::size_t Manager::Count() const
{
    ReaderLock lock(mu_);
    return sessions_.size();
}

} // namespace tarnel::session
