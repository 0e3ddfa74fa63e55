#pragma once
// Server certificates of RDP hosts, pinned in the host key table beside the
// SSH host keys (so deleting a host's keys resets both), and trusted the same
// way: an unknown certificate is asked about or remembered, a changed one is
// refused unless the user forgets the old one.

#include "rdp/freerdp_backend.h"
#include "ssh/host_key_store.h"
#include "ssh/host_key_trust.h"

#include <memory>

namespace tarnel::rdp {

inline constexpr const char* CertificateKeyType = "rdp-x509-sha256";

// The certificate as a presented key, its subject, issuer and validity among
// the details the dialogs show.
ssh::PresentedKey presentedCertificate(const std::string& host, int port, const ServerCertificate& certificate);

// trust is read at each check, so a changed setting applies to the next connect.
CertificateCheck pinCertificates(std::shared_ptr<ssh::HostKeyStore> store, std::function<ssh::TrustPolicy()> trust = {});

} // namespace tarnel::rdp
