// libFuzzer target for key-file detection: the PEM block finder and the key
// type detection over any text a user may pick as a key file.
// Beyond "no crash", it checks that a found block is the text between its
// own BEGIN and END lines, that detection gives the same answer every time
// and only names it knows, and that a key that parses reports a type and a
// fingerprint in the expected form.

#include "credentials/pem_block.h"
#include "credentials/private_key.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tarnel::credentials;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// What DetectKeyType may answer: its own three names, "unknown", or a type
// name libssh gives a private key.
bool knownType(const std::string& t)
{
    static const char* const names[] = {"rsa", "ecdsa", "ed25519", "unknown", "ssh-dss", "ssh-ecdsa",
        "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com"};
    for (const char* n : names)
        if (t == n) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto block = firstPemBlock(text)) {
        check(block->label.find('\n') == std::string::npos);
        const std::string begin = "-----BEGIN " + block->label + "-----", end = "-----END " + block->label + "-----";
        check(block->text.size() >= begin.size() + end.size());
        check(block->text.substr(0, begin.size()) == begin);
        check(block->text.substr(block->text.size() - end.size()) == end);
        check(block->text.data() >= text.data() && block->text.data() + block->text.size() <= text.data() + text.size());
        // The first block: nothing before it begins one.
        check(text.find("-----BEGIN ") == static_cast<std::size_t>(block->text.data() - text.data()));
    }

    const std::string type = DetectKeyType(text);
    check(knownType(type));
    check(DetectKeyType(text) == type);

    auto parsed = parsePrivateKey(text, "");
    if (parsed.ok()) {
        check(!parsed->typeName.empty());
        check(parsed->fingerprint.rfind("SHA256:", 0) == 0 && parsed->fingerprint.size() == 7 + 43);
        check(parsed->authorizedKey.rfind(parsed->typeName + " ", 0) == 0 && parsed->authorizedKey.back() == '\n');
    }
    return 0;
}
