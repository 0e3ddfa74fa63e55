// How a presented key is decided against the store, without a network: host
// names without regard to case, SSH keys and RDP certificates apart, and a
// changed key replaced only on a yes.
#include "ssh/host_key_trust.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tarnel::ssh {
namespace {

class HostKeyTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        store = std::make_unique<HostKeyStore>(db);
    }

    TrustPolicy answering(bool yes, HostKeyPolicy policy = HostKeyPolicy::Ask)
    {
        TrustPolicy trust;
        trust.policy = [policy] { return policy; };
        trust.ask = [this, yes](const TrustQuestion& q) -> Result<bool> {
            asked.push_back(q.kind);
            return yes;
        };
        return trust;
    }

    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<HostKeyStore> store;
    std::vector<TrustQuestion::Kind> asked;
};

TEST_F(HostKeyTrustTest, HostNamesCompareWithoutRegardToCaseAndPortsApart)
{
    ASSERT_TRUE(store->Store("Server.Example", 22, "ssh-ed25519", "SHA256:a", "raw").ok());
    struct Case {
        const char* host;
        int port;
        const char* fingerprint;
        HostKeyResult expected;
    } cases[] = {
        {"server.example", 22, "SHA256:a", HostKeyMatch},
        {"SERVER.EXAMPLE", 22, "SHA256:b", HostKeyChanged},
        {"server.example", 2222, "SHA256:a", HostKeyNew},
        {"other.example", 22, "SHA256:a", HostKeyNew},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->Verify(c.host, c.port, "ssh-ed25519", c.fingerprint).value(), c.expected) << c.host << ":" << c.port;
    // Storing under another spelling updates the same row.
    ASSERT_TRUE(store->Store("server.example", 22, "ssh-ed25519", "SHA256:c", "raw").ok());
    EXPECT_EQ(store->knownKeyTypes("SERVER.example", 22).size(), 1u);
    EXPECT_EQ(store->GetFingerprint("server.EXAMPLE", 22).value(), "SHA256:c");
    ASSERT_TRUE(store->Delete("SERVER.EXAMPLE", 22).ok());
    EXPECT_TRUE(store->knownKeyTypes("server.example", 22).empty());
}

TEST_F(HostKeyTrustTest, AnSSHKeyAndAnRDPCertificateOfOneHostAreJudgedApart)
{
    ASSERT_TRUE(store->Store("h", 3389, "rdp-x509-sha256", "ab:cd", "").ok());
    // An SSH key on the same host and port is new, not a changed certificate.
    EXPECT_EQ(store->Verify("h", 3389, "ssh-ed25519", "SHA256:a").value(), HostKeyNew);
    ASSERT_TRUE(store->Store("h", 3389, "ecdsa-sha2-nistp256", "SHA256:e", "").ok());
    // Another SSH key type is a changed key; the certificate still matches.
    EXPECT_EQ(store->Verify("h", 3389, "ssh-ed25519", "SHA256:a").value(), HostKeyChanged);
    EXPECT_EQ(store->Verify("h", 3389, "rdp-x509-sha256", "ab:cd").value(), HostKeyMatch);
    // Replacing the SSH key leaves the certificate alone.
    ASSERT_TRUE(store->Replace("h", 3389, "ssh-ed25519", "SHA256:a", "").ok());
    EXPECT_EQ(store->Pinned("h", 3389, "ssh-rsa").value().size(), 1u);
    EXPECT_EQ(store->Verify("h", 3389, "rdp-x509-sha256", "ab:cd").value(), HostKeyMatch);
}

TEST_F(HostKeyTrustTest, EachPolicyAndAnswerDecidesAsTheUserWould)
{
    PresentedKey key{"h", 22, "ssh-ed25519", "SHA256:new", "raw", {}};
    // Unknown, asked, no: refused and nothing stored.
    EXPECT_FALSE(checkPresentedKey(*store, key, answering(false)).ok());
    EXPECT_TRUE(store->knownKeyTypes("h", 22).empty());
    // Unknown under "accept-new": stored without a question.
    EXPECT_TRUE(checkPresentedKey(*store, key, answering(false, HostKeyPolicy::AcceptNew)).ok());
    EXPECT_EQ(asked, std::vector<TrustQuestion::Kind>{TrustQuestion::Kind::NewKey});

    // Changed: a no (or nobody to ask) keeps the old key; a yes replaces it.
    PresentedKey changed = key;
    changed.fingerprint = "SHA256:other";
    EXPECT_FALSE(checkPresentedKey(*store, changed, answering(false, HostKeyPolicy::AcceptNew)).ok());
    EXPECT_FALSE(checkPresentedKey(*store, changed, TrustPolicy{}).ok());
    EXPECT_EQ(store->GetFingerprint("h", 22).value(), "SHA256:new");
    EXPECT_TRUE(checkPresentedKey(*store, changed, answering(true)).ok());
    EXPECT_EQ(store->GetFingerprint("h", 22).value(), "SHA256:other");
    EXPECT_EQ(asked.back(), TrustQuestion::Kind::ChangedKey);
}

} // namespace
} // namespace tarnel::ssh
