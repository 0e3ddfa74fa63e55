#pragma once
// Private keys made at test time by the real tools (ssh-keygen, openssl).

#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace tarnel::testing {

// Runs a shell command in dir; true when it succeeded.
inline bool runIn(const TempDir& dir, const std::string& command)
{
    return std::system(("cd '" + dir.path() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Writes the key file `name` in dir with a generator command (which may use
// $K for the file name and $P for the passphrase) and returns its text.
inline std::string makeKey(const TempDir& dir, const std::string& name, const std::string& command,
                           const std::string& passphrase = "")
{
    std::string env = "K='" + name + "' P='" + passphrase + "'; ";
    if (!runIn(dir, env + command + " && chmod 600 \"$K\"")) return "";
    return readFile(dir / name);
}

// The generator commands of every supported format.
namespace keygen {
inline const char* opensshEd25519 = "ssh-keygen -q -t ed25519 -N \"$P\" -a 2 -C test -f \"$K\"";
inline const char* opensshECDSA = "ssh-keygen -q -t ecdsa -N \"$P\" -a 2 -C test -f \"$K\"";
inline const char* opensshRSA = "ssh-keygen -q -t rsa -b 1024 -N \"$P\" -a 2 -C test -f \"$K\"";
inline const char* pkcs1RSA = "openssl genrsa -traditional -out \"$K\" 1024";
inline const char* pkcs1RSAEncrypted =
    "openssl genrsa -traditional -out \"$K.plain\" 1024 && openssl rsa -traditional -in \"$K.plain\" -aes128 -passout pass:\"$P\" -out \"$K\"";
inline const char* sec1 = "openssl ecparam -genkey -name prime256v1 -noout -out \"$K\"";
inline const char* sec1Encrypted =
    "openssl ecparam -genkey -name secp384r1 -noout -out \"$K.plain\" && openssl ec -in \"$K.plain\" -aes128 -passout pass:\"$P\" -out \"$K\"";
inline const char* pkcs8RSA = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out \"$K\"";
inline const char* pkcs8EC = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$K\"";
inline const char* pkcs8Encrypted =
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$K.plain\" && "
    "openssl pkcs8 -topk8 -in \"$K.plain\" -v2 aes-256-cbc -passout pass:\"$P\" -out \"$K\"";
inline const char* pkcs8RSAEncrypted =
    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out \"$K.plain\" && "
    "openssl pkcs8 -topk8 -in \"$K.plain\" -v2 aes-256-cbc -passout pass:\"$P\" -out \"$K\"";
inline const char* pkcs8Ed25519 = "openssl genpkey -algorithm ed25519 -out \"$K\"";
} // namespace keygen

} // namespace tarnel::testing
