/*
 * Turns a presented key into a verdict: the host's stored keys are read, judgeKey compares them,
 * and the returned Status lets the connection go on or refuses it. A match passes at once, an
 * unknown key goes by the policy and perhaps a question, and a changed key passes only after a
 * yes. Nothing is kept here between calls: the store holds the keys, and TrustPolicy brings the
 * setting and the dialogs.
 */
#include "ssh/host_key_trust.h"

#include "base/log.h"

namespace tarnel::ssh {
namespace {

// Two stored keys give "ssh-ed25519, ssh-rsa"; none give an empty string.
std::string typesOf(const std::vector<PinnedKey>& pinned)
{
    std::string out;
    for (const auto& k : pinned) out += (out.empty() ? "" : ", ") + k.keyType;
    return out;
}

Error changedKeyError(const PresentedKey& key, const std::vector<PinnedKey>& pinned)
{
    bool certificate = isCertificateKeyType(key.keyType);
    std::string where = key.hostname + ":" + std::to_string(key.port);
    std::string type = key.keyType;
    // A key of another type than the stored ones is named beside them.
    bool sameType = false;
    for (const auto& k : pinned) sameType = sameType || k.keyType == key.keyType;
    // With ssh-ed25519 stored and ssh-rsa presented, the message reads "type ssh-rsa, stored
    // ssh-ed25519"; when the types agree only the presented one is named.
    if (!sameType && !pinned.empty()) type += ", stored " + typesOf(pinned);
    if (certificate)
        return Error("SERVER CERTIFICATE CHANGED for " + where + " (type " + type +
                     "). Expected fingerprint does not match. This could indicate a man-in-the-middle attack. "
                     "Connection refused. If the server's certificate was legitimately replaced, remove the old key and try again");
    return Error("HOST KEY CHANGED for " + where + " (type " + type +
                 "). Expected fingerprint does not match. This could indicate a man-in-the-middle attack. "
                 "Connection refused. If the server was legitimately re-keyed, remove the old key and try again");
}

} // namespace

HostKeyPolicy hostKeyPolicyFromSetting(const std::string& value)
{
    // An empty, misspelled or unknown value falls back to asking; only the exact text remembers
    // keys unasked.
    return value == "accept-new" ? HostKeyPolicy::AcceptNew : HostKeyPolicy::Ask;
}

Status checkPresentedKey(HostKeyStore& store, const PresentedKey& key, const TrustPolicy& trust)
{
    const bool certificate = isCertificateKeyType(key.keyType);
    const char* what = certificate ? "server certificate" : "host key";
    // One read of the host's keys serves the verdict and the dialogs.
    auto pinned = store.Pinned(key.hostname, key.port, key.keyType);
    // A failed read refuses the connection: taken for an empty list, it would make a changed key
    // look new.
    if (!pinned.ok()) return wrap(std::string(what) + " verification failed", pinned.error());
    const HostKeyResult result = judgeKey(*pinned, key.keyType, key.fingerprint);

    if (result == HostKeyMatch) {
        log::debug("host key verified", {{"host", key.hostname}, {"port", key.port}, {"type", key.keyType}});
        return ok();
    }
    if (result == HostKeyNew) {
        // The policy is consulted for unknown keys only, so accept-new never lets a changed one
        // through.
        HostKeyPolicy policy = trust.policy ? trust.policy() : HostKeyPolicy::AcceptNew;
        if (policy == HostKeyPolicy::Ask) {
            if (!trust.ask) return Error("the " + std::string(what) + " of " + key.hostname + ":" + std::to_string(key.port) +
                                         " is not known yet and there is nobody to ask whether to trust it");
            auto accepted = trust.ask({TrustQuestion::Kind::NewKey, key, {}});
            if (!accepted.ok()) return wrap(std::string(what) + " verification failed", accepted.error());
            if (!*accepted)
                return Error("You did not trust the " + std::string(what) + " of " + key.hostname + ":" +
                             std::to_string(key.port) + ", so the connection was cancelled");
        }
        // Exactly the key the handshake presented (and the user saw) is stored.
        if (auto st = store.Store(key.hostname, key.port, key.keyType, key.fingerprint, key.rawKey); !st.ok())
            log::warn("failed to store new host key", {{"host", key.hostname}, {"error", st.error()}});
        log::info(policy == HostKeyPolicy::Ask ? "new host key stored (confirmed)" : "new host key stored (TOFU)",
            {{"host", key.hostname}, {"port", key.port}, {"type", key.keyType}, {"fingerprint", key.fingerprint}});
        return ok();
    }
    log::warn("host key changed", {{"host", key.hostname}, {"port", key.port}, {"type", key.keyType},
                                      {"fingerprint", key.fingerprint}, {"stored", typesOf(*pinned)}});
    if (!trust.ask) return changedKeyError(key, *pinned);
    auto accepted = trust.ask({TrustQuestion::Kind::ChangedKey, key, *pinned});
    // An error from the asker counts as a no: the same refusal is returned and the stored keys
    // stay.
    if (!accepted.ok() || !*accepted) return changedKeyError(key, *pinned);
    // Replace drops the whole family, so no old key of another type lingers beside the new one. A
    // failure here refuses the connection, whereas a failed Store of a new key is only logged.
    TRY_STATUS_WRAP(store.Replace(key.hostname, key.port, key.keyType, key.fingerprint, key.rawKey),
        std::string(what) + " verification failed");
    log::info("changed host key trusted after confirmation",
        {{"host", key.hostname}, {"port", key.port}, {"type", key.keyType}, {"fingerprint", key.fingerprint}});
    return ok();
}

} // namespace tarnel::ssh
