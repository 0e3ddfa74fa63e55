#pragma once
// Whether to trust the key a server presents: the stored key decides when
// there is one; an unknown host is asked about (or, when the user chose so,
// remembered at once); a changed key is refused unless the user, shown both
// fingerprints, forgets the old one. Serves SSH host keys and RDP server
// certificates alike.

#include "base/error.h"
#include "ssh/host_key_store.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::ssh {

// What a server presented.
struct PresentedKey {
    std::string hostname;
    int port = 0;
    std::string keyType;
    std::string fingerprint;
    std::string rawKey; // stored with the key; may be empty
    // Further lines the dialogs show (a certificate's subject, issuer, validity).
    std::vector<std::pair<std::string, std::string>> details;
};

enum class HostKeyPolicy {
    Ask,       // an unknown host's key is shown to the user first
    AcceptNew, // an unknown host's key is remembered at once
};

// "ask" unless the setting says "accept-new".
HostKeyPolicy hostKeyPolicyFromSetting(const std::string& value);

struct TrustQuestion {
    enum class Kind { NewKey, ChangedKey };
    Kind kind;
    PresentedKey presented;
    std::vector<PinnedKey> pinned; // ChangedKey: what is stored
};

// Answers a trust question: true to trust the presented key (for a changed
// key, only after the user has confirmed forgetting the old one twice). An
// error means nobody could be asked.
using TrustAsker = std::function<Result<bool>(const TrustQuestion&)>;

struct TrustPolicy {
    std::function<HostKeyPolicy()> policy; // absent: AcceptNew
    TrustAsker ask;                        // absent: unknown keys follow the policy, changed ones are refused
};

// Accepts or refuses the presented key, storing it when it becomes trusted.
Status checkPresentedKey(HostKeyStore& store, const PresentedKey& key, const TrustPolicy& trust);

} // namespace tarnel::ssh
