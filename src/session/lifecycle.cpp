/*
 * Keeps a gate for each session id that decides whether an event is handed to the emit hook,
 * queued or dropped. Emit and Ended feed events into send, and AttachView opens the gate and
 * replays its queue. The registry is changed under the same lock as the gate's ended flag, so a
 * late Register cannot bring back a session that Ended has just removed. The released and changed
 * hooks run without the lock; emit runs with it held and must not call a method here that takes
 * it.
 */
#include "session/lifecycle.h"

#include "base/log.h"


namespace tarnel::session {

Lifecycle::Lifecycle(Manager& registry, LifecycleHooks hooks) : registry_(registry), hooks_(std::move(hooks)) {}

// The lookup creates a missing gate, unattached and not ended, so an event that arrives before
// Register or AttachView already has a queue to wait in.
Lifecycle::Gate& Lifecycle::gate(const std::string& sessionID) { return gates_[sessionID]; }

void Lifecycle::send(Gate& g, std::string name, std::string value)
{
    // The closed event can wait here too, so a view that attaches after the end still receives the
    // reason.
    if (!g.attached) {
        g.held.emplace_back(std::move(name), std::move(value));
        return;
    }
    if (hooks_.emit) hooks_.emit(std::move(name), std::move(value));
}

void Lifecycle::Register(const std::string& sessionID, std::int64_t connectionID, const std::string& protocol,
    const char* logMessage)
{
    {
        MutexLock lock(mu_);
        // Uses find instead of gate, so registering a session adds no gate. Whichever of Register
        // and Ended takes the lock first, an ended session does not stay in the registry.
        auto it = gates_.find(sessionID);
        if (it != gates_.end() && it->second.ended) return; // gone before it was entered
        if (auto info = registry_.CreateWithID(sessionID, connectionID, protocol); !info.ok())
            log::warn(logMessage, {{"error", info.error()}});
        else (void)registry_.SetState(sessionID, StateConnected);
    }
    if (hooks_.changed) hooks_.changed();
}

bool Lifecycle::Ended(const std::string& sessionID, const std::string& protocol, const std::string& reason)
{
    {
        MutexLock lock(mu_);
        Gate& g = gate(sessionID);
        if (g.ended) return false;
        g.ended = true; // from here on the session's own events are dropped
        registry_.Remove(sessionID);
    }
    log::info("session ended", {{"sessionID", sessionID}, {"protocol", protocol}, {"reason", reason}});
    // The registry has already dropped the session when these run, so a snapshot taken in changed
    // no longer contains it.
    if (hooks_.released) hooks_.released(sessionID);
    if (hooks_.changed) hooks_.changed();

    // The page hears of the end once everything else has let go of the session.
    MutexLock lock(mu_);
    // The lock was released for the hooks, so the gate is looked up again instead of reusing the
    // earlier reference.
    Gate& g = gate(sessionID);
    g.ended = true;
    // Calls send directly, because Emit would drop the event now that ended is set. For protocol
    // "ssh" the name is "ssh:closed:" followed by the id.
    send(g, protocol + ":closed:" + sessionID, reason);
    // Kept, so late events of this session are recognised and dropped.
    ended_.push_back(sessionID);
    forgetOldEnds();
    return true;
}

// Leaves the session's gate as it is, so the id is not marked as ended.
void Lifecycle::Forget(const std::string& sessionID)
{
    {
        MutexLock lock(mu_);
        registry_.Remove(sessionID);
    }
    if (hooks_.changed) hooks_.changed();
}

void Lifecycle::Emit(const std::string& sessionID, std::string_view prefix, std::string value)
{
    MutexLock lock(mu_);
    Gate& g = gate(sessionID);
    if (g.ended) return; // nothing follows the closed event
    send(g, std::string(prefix) + sessionID, std::move(value));
}

void Lifecycle::AttachView(const std::string& sessionID)
{
    MutexLock lock(mu_);
    Gate& g = gate(sessionID);
    // Must be set before the loop, or send would put each event back into the queue. A live Emit
    // waits for the lock until the replay is done and so comes after the older events.
    g.attached = true;
    auto held = std::move(g.held);
    g.held.clear();
    for (auto& [name, value] : held) send(g, std::move(name), std::move(value));
}

void Lifecycle::DetachView(const std::string& sessionID)
{
    MutexLock lock(mu_);
    auto it = gates_.find(sessionID);
    if (it == gates_.end()) return;
    it->second.attached = false;
}

void Lifecycle::forgetOldEnds()
{
    // With 256 ends kept, the 257th erases the oldest gate together with events still held in it;
    // hasEnded then answers false for that id.
    while (ended_.size() > kMaxEndedKept) {
        gates_.erase(ended_.front());
        ended_.pop_front();
    }
}

bool Lifecycle::hasEnded(const std::string& sessionID) const
{
    MutexLock lock(mu_);
    auto it = gates_.find(sessionID);
    return it != gates_.end() && it->second.ended;
}

bool Lifecycle::viewAttached(const std::string& sessionID) const
{
    MutexLock lock(mu_);
    auto it = gates_.find(sessionID);
    return it != gates_.end() && it->second.attached;
}

std::vector<std::pair<std::string, std::string>> Lifecycle::heldEvents(const std::string& sessionID) const
{
    MutexLock lock(mu_);
    auto it = gates_.find(sessionID);
    if (it == gates_.end()) return {};
    return {it->second.held.begin(), it->second.held.end()};
}

} // namespace tarnel::session
