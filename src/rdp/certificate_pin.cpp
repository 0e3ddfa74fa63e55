#include "rdp/certificate_pin.h"

#include "base/log.h"

namespace tarnel::rdp {

CertificateCheck pinCertificates(std::shared_ptr<ssh::HostKeyStore> store)
{
    return [store](const std::string& host, int port, const std::string& fingerprint) -> Status {
        auto result = store->Verify(host, port, CertificateKeyType, fingerprint);
        if (!result.ok()) return wrap("verify server certificate", result.error());
        switch (*result) {
        case ssh::HostKeyNew:
            log::info("trusting new RDP server certificate", {{"host", host}, {"port", port}, {"fingerprint", fingerprint}});
            if (auto st = store->Store(host, port, CertificateKeyType, fingerprint, ""); !st.ok())
                log::warn("failed to store server certificate", {{"error", st.error()}});
            return ok();
        case ssh::HostKeyMatch:
            return ok();
        case ssh::HostKeyChanged:
            break;
        }
        return Error("SERVER CERTIFICATE CHANGED for " + host + ":" + std::to_string(port) + " (type " +
                     CertificateKeyType + "). Expected fingerprint does not match. This could indicate a "
                     "man-in-the-middle attack. Connection refused. If the server's certificate was legitimately "
                     "replaced, remove the old key and try again");
    };
}

} // namespace tarnel::rdp
