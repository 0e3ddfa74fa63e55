/*
 * Wraps an RDP certificate's fingerprint in an SSH key record and passes it to the shared trust
 * check.
 */
#include "rdp/certificate_pin.h"

namespace tarnel::rdp {

ssh::PresentedKey presentedCertificate(const std::string& host, int port, const ServerCertificate& certificate)
{
    ssh::PresentedKey key{host, port, CertificateKeyType, certificate.fingerprint, "", {}};
    key.details = {{"Subject", certificate.subject}, {"Issuer", certificate.issuer},
        {"Valid from", certificate.validFrom}, {"Valid until", certificate.validUntil}};
    return key;
}

CertificateCheck pinCertificates(std::shared_ptr<ssh::HostKeyStore> store, std::function<ssh::TrustPolicy()> trust)
{
    // The captured shared_ptr keeps the store alive as long as the returned function. An empty
    // trust means a default TrustPolicy.
    return [store, trust](const std::string& host, int port, const ServerCertificate& certificate) -> Status {
        return ssh::checkPresentedKey(*store, presentedCertificate(host, port, certificate), trust ? trust() : ssh::TrustPolicy{});
    };
}

} // namespace tarnel::rdp
