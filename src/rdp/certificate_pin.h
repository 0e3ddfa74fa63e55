#pragma once
// Server certificates of RDP hosts, pinned on first use in the host key
// table beside the SSH host keys, so deleting a host's keys resets both.

#include "rdp/freerdp_backend.h"
#include "ssh/host_key_store.h"

#include <memory>

namespace tarnel::rdp {

inline constexpr const char* CertificateKeyType = "rdp-x509-sha256";

// Stores an unknown certificate's fingerprint, accepts a matching one and
// refuses a changed one.
CertificateCheck pinCertificates(std::shared_ptr<ssh::HostKeyStore> store);

} // namespace tarnel::rdp
