#pragma once
// The one owner of a session's life across protocols. The connect flows report
// a session opened (Register); the protocol services report every end (shell
// exit, lost connection, server gone, any Disconnect) through Ended, which
// runs once per session: the registry forgets it, what rides on it is
// released (the SFTP client), the workspace is saved, and the page hears
// "<protocol>:closed:" + id once.
//
// Session events ("ssh:data:", "ssh:cwd:", "rdp:clipboard:", the closed event)
// go out through Emit. They are held, in order, until the session's view
// attaches, so output that comes before the view is never lost and never
// needs a timer; after DetachView they are held again for the next view, and
// what a torn-down view already had is not sent again. Holding is bounded by
// the protocols' own flow control (an SSH session stops reading its channel
// past OutputFlow's high mark of unacknowledged bytes).

#include "base/error.h"
#include "base/mutex.h"
#include "session/manager.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnel::session {

struct LifecycleHooks {
    // Hands one event to the page (any thread; must not block).
    std::function<void(std::string name, std::string value)> emit;
    // A session ended and has left the registry: release what rode on it.
    std::function<void(const std::string& sessionID)> released;
    // The set of registered sessions changed (the workspace snapshot).
    std::function<void()> changed;
};

class Lifecycle {
public:
    // Ended sessions are remembered (with a closed event that no view has
    // heard yet) up to this many; the oldest are forgotten first.
    static constexpr std::size_t kMaxEndedKept = 256;

    Lifecycle(Manager& registry, LifecycleHooks hooks);
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // A protocol service connected: enter the session in the registry as
    // connected and save the workspace. A session that already ended (its
    // shell exited during the connect) is not entered. Registration failures
    // are logged at WARN under logMessage; the session stays open.
    void Register(const std::string& sessionID, std::int64_t connectionID, const std::string& protocol,
        const char* logMessage);

    // Every end of a session comes here. The first call for an id does the
    // bookkeeping and sends "<protocol>:closed:" + id with the reason (the
    // last event of the session: later ones are dropped); later calls do
    // nothing and return false.
    bool Ended(const std::string& sessionID, const std::string& protocol, const std::string& reason) EXCLUDES(mu_);

    // Drops an id that no protocol service knows from the registry (and
    // saves the workspace); no event is sent.
    void Forget(const std::string& sessionID) EXCLUDES(mu_);

    // Sends prefix + id with value to the session's view, or holds it until
    // a view attaches.
    void Emit(const std::string& sessionID, std::string_view prefix, std::string value) EXCLUDES(mu_);

    // The session's view listens now: what was held goes out, in order, and
    // later events go straight through.
    void AttachView(const std::string& sessionID) EXCLUDES(mu_);
    // The view was torn down: hold events for the next one.
    void DetachView(const std::string& sessionID) EXCLUDES(mu_);

    // Whether the session's end was reported.
    bool hasEnded(const std::string& sessionID) const EXCLUDES(mu_);

    // For tests: whether the session's events are held, and a copy of those
    // held (name, value), oldest first.
    bool viewAttached(const std::string& sessionID) const EXCLUDES(mu_);
    std::vector<std::pair<std::string, std::string>> heldEvents(const std::string& sessionID) const EXCLUDES(mu_);

private:
    struct Gate {
        bool attached = false;
        bool ended = false;
        std::deque<std::pair<std::string, std::string>> held;
    };
    Gate& gate(const std::string& sessionID) REQUIRES(mu_);
    void send(Gate& g, std::string name, std::string value) REQUIRES(mu_);
    void forgetOldEnds() REQUIRES(mu_);

    Manager& registry_;
    LifecycleHooks hooks_;

    // Held while an event is handed on, so a flush and a live event never
    // cross; the registry's lock may be taken under it, nothing else.
    mutable Mutex mu_;
    std::unordered_map<std::string, Gate> gates_ GUARDED_BY(mu_);
    std::deque<std::string> ended_ GUARDED_BY(mu_); // ended sessions, oldest first
};

} // namespace tarnel::session
