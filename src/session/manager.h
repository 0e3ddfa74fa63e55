#pragma once
// The one list of open sessions across protocols, at most 32. The protocol
// services keep their own tables; this is the cross-protocol view that the
// workspace snapshot and the copilot read.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include "base/mutex.h"
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnel::session {

using SessionState = std::string;
inline const SessionState StateConnecting = "connecting";
inline const SessionState StateConnected = "connected";
inline const SessionState StateDetached = "detached";

struct SessionInfo {
    std::string ID;
    std::int64_t ConnectionID = 0;
    std::string Protocol;
    SessionState State;
    std::string WindowID;
    int TabPosition = 0;
    std::chrono::system_clock::time_point ConnectedAt;
};

// {"id","connectionId","protocol","state","windowId","tabPosition","connectedAt"};
// connectedAt in RFC 3339 with fractional seconds and the local offset.
void to_json(nlohmann::json& j, const SessionInfo& s);

class Manager {
public:
    static constexpr std::size_t maxSessions = 32;

    Result<SessionInfo> Create(std::int64_t connectionID, const std::string& protocol);
    Result<SessionInfo> CreateWithID(const std::string& id, std::int64_t connectionID, const std::string& protocol);
    std::optional<SessionInfo> Get(const std::string& id) const;
    std::vector<SessionInfo> List() const;
    Status SetState(const std::string& id, const SessionState& state);
    Status Detach(const std::string& id);
    Status Reattach(const std::string& id, const std::string& windowID);
    void Remove(const std::string& id);
    std::size_t Count() const;

private:
    mutable SharedMutex mu_;
    std::unordered_map<std::string, SessionInfo> sessions_ GUARDED_BY(mu_);
};

} // namespace tarnel::session
