/*
 * These tests check the vault from three sides: its key derivation against published and
 * externally computed Argon2id values, its AES-256-GCM text form against known vectors and
 * deliberate damage, and its effect on process-wide memory-dump settings. Sealed values travel as
 * text, "v1:" then the nonce in hex, a colon, and the ciphertext followed by its 16-byte tag in
 * hex. Most vault tests build a service from a fixed hex key, so they skip the slow derivation
 * step. One test runs the argon2 command-line program through a shell and needs it on the PATH.
 */
#include "vault/vault_service.h"

#include "base/encoding.h"
#include "vault/key_derivation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarnel::vault {
namespace {

std::vector<std::uint8_t> bytes(std::string_view hex)
{
    auto raw = hexDecode(hex).value();
    return {raw.begin(), raw.end()};
}

// The key must be at least 64 hex digits: the fixed-size span takes 32 bytes from the pointer and
// does not look at the vector's length. The span borrows from a local vector that is gone once
// this function returns.
std::shared_ptr<const VaultService> vaultWithKey(std::string_view hexKey)
{
    auto key = bytes(hexKey);
    return VaultService::FromKey(std::span<const std::uint8_t, 32>(key.data(), 32));
}

std::string upper(std::string s)
{
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Argon2id, MatchesTheRFC9106TestVector)
{
    // RFC 9106, section 5.3.
    std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), tag(32);
    // Lanes are part of what Argon2 computes, so changing them changes the tag; threads only
    // decide how many lanes run at once, so 2 threads over 4 lanes must still give the published
    // value.
    Argon2Params params{.passes = 3, .memoryKiB = 32, .lanes = 4, .threads = 2, .secret = secret, .associatedData = ad};
    ASSERT_TRUE(argon2id(params, password, salt, tag).ok());
    EXPECT_EQ(hexEncode(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, TheVaultParametersGiveTheSameKeyAsTheReferenceTool)
{
    const std::string password = "correct horse battery staple", salt = "saltsaltsaltsaltsaltsaltsaltsalt";
    // The tool's -m takes a power of two, so 16 means 65536 KiB. These flags have to stay in step
    // with vaultArgon2, or the two keys will differ. -r prints just the hex digits, 64 of them for
    // -l 32, which fit the line buffer.
    std::FILE* p = ::popen(("echo -n '" + password + "' | argon2 " + salt + " -id -t 3 -m 16 -p 4 -l 32 -r").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    // If the tool is not installed, the shell writes nothing to standard output and the test stops
    // here.
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(::pclose(p), 0);
    std::string reference(line);
    // Drops the trailing newline. With nothing but blanks, find_last_not_of gives npos, and npos +
    // 1 wraps to 0, so the whole string is erased.
    reference.erase(reference.find_last_not_of("\n ") + 1);

    std::array<std::uint8_t, 32> key{};
    ASSERT_TRUE(argon2id(vaultArgon2, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()},
                         {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()}, key)
                    .ok());
    EXPECT_EQ(hexEncode(key), reference);
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13-15
// (AES-256, 96-bit IV, no associated data), as used by NIST.
TEST(VaultDecrypt, OpensThePublishedGCMVectors)
{
    // feffe is 32 digits, half a key; test case 15 joins two copies to reach the 64 digits of an
    // AES-256 key.
    const std::string zeros(64, '0'), feffe = "feffe9928665731c6d6a8f9467308308";
    struct Case {
        const char* name;
        // All four are hex. sealed is the ciphertext with the tag appended: test case 13 has an
        // empty plaintext, so its 32 digits are the tag alone, while test case 14 has 32 digits of
        // each.
        std::string key, iv, plain, sealed;
    } cases[] = {
        {"test case 13", zeros, std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"test case 14", zeros, std::string(24, '0'), std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15", feffe + feffe, "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vault = vaultWithKey(c.key);
        auto plain = vault->Decrypt("v1:" + c.iv + ":" + c.sealed);
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        EXPECT_EQ(hexEncode(plain->view()), c.plain);
    }
}

TEST(VaultEncrypt, WritesTheV1FormWithAFreshNonceEachTime)
{
    auto vault = vaultWithKey(std::string(64, '7'));
    for (std::string plain : {std::string(), std::string("hunter2"), std::string(1000, 'x')}) {
        SCOPED_TRACE(plain.size());
        auto a = vault->Encrypt(plain).value(), b = vault->Encrypt(plain).value();
        // Two digits per plaintext byte, as GCM adds no padding, plus 32 for the tag: "hunter2"
        // gives 2 * 7 + 32 = 46 digits, and the empty string gives 32.
        std::regex form("v1:[0-9a-f]{24}:[0-9a-f]{" + std::to_string(2 * plain.size() + 32) + "}");
        EXPECT_TRUE(std::regex_match(a, form)) << a;
        // Same key and same plaintext, so a difference shows that the nonce changed. Reusing a
        // nonce under one GCM key would break both secrecy and authentication.
        EXPECT_NE(a, b);
        EXPECT_EQ(vault->Decrypt(a).value().view(), plain);
        EXPECT_EQ(vault->Decrypt(b).value().view(), plain);
    }
}

TEST(VaultDecrypt, RefusesEveryAlteredOrMalformedText)
{
    auto vault = vaultWithKey(std::string(64, '1'));
    auto other = vaultWithKey(std::string(64, '2'));
    const std::string text = vault->Encrypt("the plain text").value();
    // The prefix fills positions 0 to 2, the nonce 3 to 26 and the second colon 27. The 14-byte
    // plaintext makes sealed 60 digits long: 28 of ciphertext, then 32 of tag.
    const std::string nonce = text.substr(3, 24), sealed = text.substr(28);
    // Always yields a different but still valid hex digit, so the altered text gets past decoding
    // and has to be caught by authentication.
    auto flip = [](std::string s, std::size_t i) {
        s[i] = s[i] == '0' ? '1' : '0';
        return s;
    };
    const std::string format = "invalid encrypted format: expected v1:{iv}:{sealed}";

    // The wanted prefix tells which stage refuses the input: the overall form, the hex decoding of
    // either part, or the decryption itself. Wrong lengths that are still whole bytes, such as an
    // 11- or 13-byte nonce or 15 bytes of sealed data, decode and then fail as "decrypt: ". An
    // extra colon stays within the sealed part and fails there as a non-hex character.
    struct Case {
        const char* name;
        // Borrowed from the shared pointers above, which outlive the table.
        const VaultService* with;
        std::string input;
        std::string want; // the error's beginning, or "" when it must open
    } cases[] = {
        {"as written", vault.get(), text, ""},
        {"upper-case digits", vault.get(), "v1:" + upper(nonce) + ":" + upper(sealed), ""},
        {"a digit of the nonce changed", vault.get(), "v1:" + flip(nonce, 5) + ":" + sealed, "decrypt: "},
        {"a digit of the ciphertext changed", vault.get(), "v1:" + nonce + ":" + flip(sealed, 2), "decrypt: "},
        {"a digit of the tag changed", vault.get(), "v1:" + nonce + ":" + flip(sealed, sealed.size() - 1), "decrypt: "},
        {"another key", other.get(), text, "decrypt: "},
        {"a short nonce", vault.get(), "v1:" + nonce.substr(0, 22) + ":" + sealed, "decrypt: "},
        {"a long nonce", vault.get(), "v1:" + nonce + "00:" + sealed, "decrypt: "},
        {"sealed data shorter than a tag", vault.get(), "v1:" + nonce + ":" + sealed.substr(0, 30), "decrypt: "},
        {"an odd nonce", vault.get(), "v1:" + nonce.substr(1) + ":" + sealed, "decode IV: "},
        {"a nonce that is not hex", vault.get(), "v1:" + flip(nonce, 0).replace(0, 1, "g") + ":" + sealed, "decode IV: "},
        {"extra colons", vault.get(), "v1:" + nonce + ":" + sealed.substr(0, 10) + ":" + sealed.substr(10), "decode sealed data: "},
        {"no prefix", vault.get(), nonce + ":" + sealed, format},
        {"version 2", vault.get(), "v2:" + nonce + ":" + sealed, format},
        {"upper-case version", vault.get(), "V1:" + nonce + ":" + sealed, format},
        {"two parts", vault.get(), "v1:" + nonce + sealed, format},
        {"empty", vault.get(), "", format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = c.with->Decrypt(c.input);
        if (c.want.empty()) {
            ASSERT_TRUE(plain.ok()) << plain.error().message();
            EXPECT_EQ(plain->view(), "the plain text");
        } else {
            ASSERT_FALSE(plain.ok());
            // rfind with start position 0 can only match at the beginning, so this is a prefix
            // test that leaves the rest of the message free.
            EXPECT_EQ(plain.error().message().rfind(c.want, 0), 0u) << plain.error().message();
        }
    }
}

TEST(GenerateSalt, GivesThirtyTwoFreshBytes)
{
    auto a = GenerateSalt().value(), b = GenerateSalt().value();
    EXPECT_EQ(a.size(), 32u);
    // Two random 32-byte values coincide with negligible probability, so equal salts would point
    // to a fixed or repeated source.
    EXPECT_NE(a, b);
}

// Both settings belong to the whole process, not to one vault, so the test overlaps two vaults to
// show that releasing one does not lift the protection the other still needs.
TEST(VaultMemory, TheProcessIsNotDumpableWhileAKeyExists)
{
    auto dumpable = [] { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); };
    auto coreLimit = [] {
        rlimit r{};
        // Only the soft limit is compared, which is the one the kernel applies when writing a core
        // file.
        getrlimit(RLIMIT_CORE, &r);
        return r.rlim_cur;
    };
    // Read before any vault exists in this test, since the final checks expect these earlier
    // values back rather than fixed defaults.
    const int dumpableBefore = dumpable();
    const auto coreBefore = coreLimit();
    {
        auto first = vaultWithKey(std::string(64, 'a'));
        auto second = vaultWithKey(std::string(64, 'b'));
        EXPECT_EQ(dumpable(), 0);
        EXPECT_EQ(coreLimit(), 0u);
        first.reset(); // one key still lives
        EXPECT_EQ(dumpable(), 0);
        EXPECT_EQ(coreLimit(), 0u);
    }
    // The block has ended and released the second vault, the last one holding a key here, so both
    // settings must be back.
    EXPECT_EQ(dumpable(), dumpableBefore);
    EXPECT_EQ(coreLimit(), coreBefore);
}

} // namespace
} // namespace tarnel::vault
