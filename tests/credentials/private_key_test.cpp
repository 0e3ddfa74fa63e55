#include "credentials/private_key.h"

#include "support/keys.h"

#include <gtest/gtest.h>

namespace tarnel::credentials {
namespace {

using testing::TempDir;
namespace keygen = testing::keygen;

// What ssh-keygen itself says of the key: its public line (type and Base64)
// and its SHA-256 fingerprint.
struct Reference {
    std::string line, fingerprint;
};
Reference reference(const TempDir& dir, const std::string& name, const std::string& passphrase)
{
    Reference r;
    if (!testing::runIn(dir, "ssh-keygen -y -P '" + passphrase + "' -f '" + name + "' > '" + name + ".ref.pub' && "
                             "ssh-keygen -l -E sha256 -f '" + name + ".ref.pub' > '" + name + ".ref.fp'"))
        return r;
    std::string pub = testing::readFile(dir / (name + ".ref.pub"));
    auto second = pub.find(' ', pub.find(' ') + 1);
    r.line = pub.substr(0, second == std::string::npos ? pub.find('\n') : second) + "\n";
    std::string fp = testing::readFile(dir / (name + ".ref.fp"));
    auto start = fp.find("SHA256:");
    r.fingerprint = fp.substr(start, fp.find(' ', start) - start);
    return r;
}

TEST(PrivateKey, EveryFormatParsesAndDetects)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* command;
        std::string passphrase; // "" for a key in clear
        std::string detected;
        std::string typeName;
    } cases[] = {
        {"openssh-ed25519", keygen::opensshEd25519, "", "ed25519", "ssh-ed25519"},
        {"openssh-ed25519-encrypted", keygen::opensshEd25519, "pass phrase", "unknown", "ssh-ed25519"},
        {"openssh-ecdsa", keygen::opensshECDSA, "", "ecdsa", "ecdsa-sha2-nistp256"},
        {"openssh-rsa", keygen::opensshRSA, "", "rsa", "ssh-rsa"},
        {"openssh-rsa-encrypted", keygen::opensshRSA, "pass phrase", "unknown", "ssh-rsa"},
        {"pkcs1-rsa", keygen::pkcs1RSA, "", "rsa", "ssh-rsa"},
        {"pkcs1-rsa-encrypted", keygen::pkcs1RSAEncrypted, "pass-phrase", "unknown", "ssh-rsa"},
        {"sec1-ecdsa", keygen::sec1, "", "ecdsa", "ecdsa-sha2-nistp256"},
        {"sec1-ecdsa-encrypted", keygen::sec1Encrypted, "pass-phrase", "unknown", "ecdsa-sha2-nistp384"},
        {"pkcs8-rsa", keygen::pkcs8RSA, "", "rsa", "ssh-rsa"},
        {"pkcs8-ecdsa", keygen::pkcs8EC, "", "ecdsa", "ecdsa-sha2-nistp256"},
        {"pkcs8-ecdsa-encrypted", keygen::pkcs8Encrypted, "pass-phrase", "unknown", "ecdsa-sha2-nistp256"},
        {"pkcs8-rsa-encrypted", keygen::pkcs8RSAEncrypted, "pass-phrase", "unknown", "ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pem = testing::makeKey(dir, c.name, c.command, c.passphrase);
        ASSERT_FALSE(pem.empty());
        EXPECT_EQ(DetectKeyType(pem), c.detected);

        auto parsed = parsePrivateKey(pem, c.passphrase);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->typeName, c.typeName);
        auto ref = reference(dir, c.name, c.passphrase);
        EXPECT_EQ(parsed->authorizedKey, ref.line);
        EXPECT_EQ(parsed->fingerprint, ref.fingerprint);

        if (!c.passphrase.empty()) {
            auto none = parsePrivateKey(pem, "");
            ASSERT_FALSE(none.ok());
            EXPECT_EQ(none.error().message(), "this private key is passphrase protected");
            EXPECT_FALSE(parsePrivateKey(pem, "not " + c.passphrase).ok());
        } else {
            // A passphrase given for a key in clear is not needed.
            EXPECT_TRUE(parsePrivateKey(pem, "unused").ok());
        }
    }
}

TEST(PrivateKey, RefusesKeysThatCannotGiveTheirPublicHalf)
{
    TempDir dir;
    // libssh 0.10 imports Ed25519 in PKCS #8 but cannot use it.
    std::string ed = testing::makeKey(dir, "pkcs8-ed25519", keygen::pkcs8Ed25519);
    ASSERT_FALSE(ed.empty());
    EXPECT_EQ(DetectKeyType(ed), "ed25519");
    EXPECT_FALSE(parsePrivateKey(ed, "").ok());

    for (std::string text : {"", "just some text", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                             "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DetectKeyType(text), "unknown");
        EXPECT_FALSE(parsePrivateKey(text, "").ok());
    }
}

TEST(PrivateKey, TheFirstPEMBlockCountsAndTextAroundItIsIgnored)
{
    TempDir dir;
    std::string ec = testing::makeKey(dir, "ec", keygen::sec1);
    std::string rsa = testing::makeKey(dir, "rsa", keygen::pkcs1RSA);
    std::string both = "Key exported on Monday\n" + ec + rsa;
    EXPECT_EQ(DetectKeyType(both), "ecdsa");
    auto parsed = parsePrivateKey(both, "");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->typeName, "ecdsa-sha2-nistp256");
}

} // namespace
} // namespace tarnel::credentials
