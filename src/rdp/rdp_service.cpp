/*
 * Opens remote-desktop sessions through back ends made by a factory and routes later calls to them
 * by session id. Connect fills in defaults, wires the back end's events to the handlers and
 * registers the session only once the back end has connected. The other calls find the entry under
 * mu_, release the lock and then work on the shared entry, so a slow session does not block the
 * map. One atomic flag per session, shared with the back end's event, decides who reports its end.
 * The free functions convert configurations to and from JSON and check options and desktop sizes.
 */
#include "rdp/rdp_service.h"

#include "base/log.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "rdp/pixel_buffer.h"

#include <chrono>
#include <ctime>
#include <atomic>

namespace tarnel::rdp {
namespace {

// UTC in whole seconds, as the fixed Z at the end requires; gmtime_r fills the local tm instead of
// a buffer shared between threads.
std::string nowRFC3339()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

// The password is left out on purpose of what goes out, though from_json accepts one; a
// configuration written and read back therefore has none.
void to_json(nlohmann::json& j, const RDPConfig& c)
{
    j = {{"Hostname", c.Hostname}, {"Port", c.Port}, {"Username", c.Username}, {"Domain", c.Domain},
        {"Width", c.Width}, {"Height", c.Height}, {"ColorDepth", c.ColorDepth}, {"Security", c.Security}};
}

// A missing key gives 0 or an empty text, the values withDefaults later replaces. A key present
// with the wrong type, null included, makes value() throw.
void from_json(const nlohmann::json& j, RDPConfig& c)
{
    c.Hostname = j.value("Hostname", std::string());
    c.Port = j.value("Port", 0);
    c.Username = j.value("Username", std::string());
    c.Password = j.value("Password", std::string());
    c.Domain = j.value("Domain", std::string());
    c.Width = j.value("Width", 0);
    c.Height = j.value("Height", 0);
    c.ColorDepth = j.value("ColorDepth", 0);
    c.Security = j.value("Security", std::string());
}

// The configuration goes through its own to_json, so it carries no password here either. The back
// end is not part of the output.
void to_json(nlohmann::json& j, const RDPSession& s)
{
    j = {{"id", s.ID}, {"config", s.Config}, {"connectionId", s.ConnID}, {"connected", s.Connected}};
}

// Zero and negative numbers both count as not given. Username, domain and host have no default and
// pass as they are.
RDPConfig withDefaults(RDPConfig c)
{
    if (c.Port <= 0) c.Port = 3389;
    if (c.Width <= 0) c.Width = 1920;
    if (c.Height <= 0) c.Height = 1080;
    if (c.ColorDepth <= 0) c.ColorDepth = 32;
    if (c.Security.empty()) c.Security = "nla";
    return c;
}

// The match is exact, so "NLA" is refused. An unknown word is an error rather than the default, so
// a typing mistake cannot silently choose a mode.
Result<SecurityMode> securityMode(const std::string& security)
{
    if (security.empty() || security == "nla") return SecurityMode::Nla;
    if (security == "tls") return SecurityMode::Tls;
    if (security == "rdp") return SecurityMode::Rdp;
    return Error("The RDP security \"" + security + "\" is not one of nla, tls or rdp.");
}

Result<std::string> securityOption(const std::string& options)
{
    // Options nobody wrote are no choice: the default stands.
    auto j = nlohmann::json::parse(options, nullptr, false);
    // Parsing is told not to throw, so broken JSON arrives here as a discarded value and counts as
    // no choice, as does anything but an object.
    if (j.is_discarded() || !j.is_object() || !j.contains("security")) return std::string();
    // A null is refused here, whereas domainOption reads one as no domain. Which words are valid
    // is left to securityMode.
    if (!j["security"].is_string()) return Error("The connection's RDP security setting is not a text.");
    return j["security"].get<std::string>();
}

Result<std::string> domainOption(const std::string& options)
{
    auto j = nlohmann::json::parse(options, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("domain") || j["domain"].is_null()) return std::string();
    if (!j["domain"].is_string()) return Error("The connection's Windows domain is not a text.");
    return j["domain"].get<std::string>();
}

// An empty text means the size is accepted. The limit itself passes; one pixel more on either side
// is refused.
std::string desktopSizeRefusal(long long w, long long h)
{
    if (w <= 0 || h <= 0)
        return "The server asked for a desktop of " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels, which cannot be shown.";
    if (w > MaxDesktopSide || h > MaxDesktopSide)
        return "The server asked for a desktop of " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels, larger than the " + std::to_string(MaxDesktopSide) + " x " + std::to_string(MaxDesktopSide) +
               " the program accepts.";
    return {};
}

RDPService::RDPService(BackendFactory factory, ClipboardHandler clipboard, ClosedHandler closed)
    : factory_(std::move(factory)), clipboard_(std::move(clipboard)), closed_(std::move(closed))
{
}

RDPService::~RDPService()
{
    std::unordered_map<std::string, std::shared_ptr<const Entry>> sessions;
    {
        WriterLock lock(mu_);
        // The entries are moved out so that the back ends are disconnected without mu_ held.
        sessions.swap(sessions_);
    }
    // The process is ending: nobody is left to tell.
    for (auto& [id, e] : sessions) {
        // Claimed before Disconnect, so a closed event raised by that call finds the flag set and
        // does not reach the handler.
        e->endClaimed->store(true);
        (void)e->session.Backend->Disconnect();
    }
}

Result<std::string> RDPService::Connect(RDPConfig config, std::int64_t connectionID)
{
    config = withDefaults(std::move(config));
    const std::string where = "rdp connect to " + config.Hostname + ":" + std::to_string(config.Port);
    std::shared_ptr<RDPBackend> backend = factory_ ? factory_() : nullptr;
    if (!backend) return wrap(where, Error("no RDP back end"));

    // The id exists before the connect so the back end's events can name it.
    std::string id = newUUID();
    // Shared by the event below and the entry, so it lives as long as either of them needs it.
    auto endClaimed = std::make_shared<std::atomic<bool>>(false);
    BackendEvents events;
    // The events capture copies of the handler and the id, not the service, so they do not depend
    // on its lifetime.
    if (clipboard_) events.clipboard = [cb = clipboard_, id](const std::string& text) { cb(id, text); };
    if (closed_)
        events.closed = [cb = closed_, id, endClaimed](const std::string& reason) {
            // exchange returns the old value: the first to report an end sees false and calls the
            // handler, a later one sees true and stays silent. The entry is not erased here; a
            // session the server ended stays listed until Disconnect.
            if (!endClaimed->exchange(true)) cb(id, reason);
        };
    backend->SetEvents(std::move(events));

    // On failure nothing has been put in the map, so there is no session to disconnect.
    if (auto st = backend->Connect(config); !st.ok()) return wrap(where, std::move(st).error());

    auto entry = std::make_shared<Entry>();
    // The configuration kept is the one with defaults filled in: a port given as 0 is shown as
    // 3389.
    entry->session = RDPSession{id, config, backend, connectionID, nowRFC3339()};
    secureWipe(entry->session.Config.Password); // the back end has it; the record does not keep it
    entry->updater = std::make_shared<FrameUpdater>(backend->Buffer());
    entry->endClaimed = std::move(endClaimed);
    {
        WriterLock lock(mu_);
        sessions_[id] = std::move(entry);
    }
    return id;
}

// The returned pointer shares ownership, so the entry outlives the lock and stays usable even if
// another thread disconnects the session meanwhile.
Result<std::shared_ptr<const RDPService::Entry>> RDPService::lookup(const std::string& sessionID) const
{
    ReaderLock lock(mu_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return Error("session " + sessionID + " not found");
    return it->second;
}

Status RDPService::Disconnect(const std::string& sessionID)
{
    std::shared_ptr<const Entry> entry;
    {
        WriterLock lock(mu_);
        auto it = sessions_.find(sessionID);
        if (it == sessions_.end()) return Error("session " + sessionID + " not found");
        // Taken over before the erase, which would otherwise drop the map's reference. Of two
        // simultaneous calls for one id, one gets the entry and the other "not found".
        entry = std::move(it->second);
        sessions_.erase(it);
    }
    // Told before the connection goes, as for an end the server caused.
    if (!entry->endClaimed->exchange(true) && closed_) closed_(sessionID, "disconnected");
    // Reached with mu_ released, like the handler call above, so the handler may call back into
    // the service.
    return entry->session.Backend->Disconnect();
}

Result<std::vector<std::uint8_t>> RDPService::GetFrame(const std::string& sessionID)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->GetFrame();
}

// A copy of the record, which also shares the back end and keeps it alive while the copy exists.
Result<RDPSession> RDPService::GetSessionInfo(const std::string& sessionID)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session;
}

// An unknown id gives false, the same answer as a session whose back end has lost its connection.
bool RDPService::IsConnected(const std::string& sessionID)
{
    auto entry = lookup(sessionID);
    return entry.ok() && (*entry)->session.Backend->IsConnected();
}

// The order is that of the hash map and may differ between calls. Only records are copied under
// the lock; no back end is asked.
std::vector<RDPSession> RDPService::ListSessions()
{
    ReaderLock lock(mu_);
    std::vector<RDPSession> out;
    out.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_) out.push_back(e->session);
    return out;
}

// As in the calls below, TRY hands the "not found" error straight to the caller; otherwise the
// back end's own status is returned.
Status RDPService::SendMouse(const std::string& sessionID, int x, int y, std::uint32_t flags)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->SendMouseEvent(x, y, flags);
}

Status RDPService::SendKey(const std::string& sessionID, std::uint32_t scancode, bool pressed)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->SendKeyEvent(scancode, pressed);
}

Status RDPService::SendClipboard(const std::string& sessionID, const std::string& text)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->SendClipboard(text);
}

Status RDPService::SetVisible(const std::string& sessionID, bool visible)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->SetVisible(visible);
}

Status RDPService::Resize(const std::string& sessionID, int width, int height)
{
    auto entry = TRY(lookup(sessionID));
    return entry->session.Backend->Resize(width, height);
}

Status RDPService::SetClipboardSync(const std::string& sessionID, bool on)
{
    auto entry = TRY(lookup(sessionID));
    entry->session.Backend->SetClipboardSync(on);
    // The back end's call gives no status to pass on, so success says only that the session
    // exists.
    return ok();
}

Result<FrameUpdate> RDPService::GetFrameUpdate(const std::string& sessionID, std::uint64_t sinceSeq, int waitMs)
{
    auto entry = TRY(lookup(sessionID));
    // Runs without mu_, so a caller waiting here for a change does not hold up Connect or
    // Disconnect.
    return entry->updater->Get(sinceSeq, waitMs);
}

} // namespace tarnel::rdp
