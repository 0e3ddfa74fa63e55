/*
 * Turns the base64 body of a public key line into the numbers of a cache entry, with
 * puttyCacheLine as the entry point and the putty_detail helpers each doing one step. A single
 * offset runs through successive readString calls, so the fields must be read in the blob's own
 * order, the type name first. Bad base64, a short field, a type mismatch or an unsupported type
 * throws std::runtime_error.
 */
#pragma once
// PuTTY's host key cache form, worked out from an OpenSSH public key line the
// way PuTTY does it: numbers in lower-case hexadecimal without leading zeros,
// and an Ed25519 key as its point's affine coordinates (the x recovered from
// the compressed encoding).

#include "base/encoding.h"

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarnel::testing {

namespace putty_detail {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
inline Bn bn(BIGNUM* b) { return Bn(b, &BN_free); }

// Takes the field at `at`, a four-byte big-endian length and then that many bytes, and moves `at`
// past it for the next call. Bytes 00 00 00 0b before "ssh-ed25519" give n = 11 and advance `at`
// by 15.
inline std::string readString(const std::string& blob, std::size_t& at)
{
    if (at + 4 > blob.size()) throw std::runtime_error("short key blob");
    // Without the unsigned char step, a byte from 0x80 up could be sign-extended and spoil the
    // length's higher bits.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + i])); };
    std::size_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    at += 4;
    if (at + n > blob.size()) throw std::runtime_error("short key blob");
    std::string out = blob.substr(at, n);
    at += n;
    return out;
}

inline std::string hexOf(const BIGNUM* n)
{
    // OpenSSL allocates this string and writes whole bytes in upper case: 65537 arrives as
    // "010001" and leaves as "0x10001", while zero keeps one digit, "0x0".
    char* h = BN_bn2hex(n);
    std::string s(h);
    OPENSSL_free(h);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto nz = s.find_first_not_of('0');
    return "0x" + (nz == std::string::npos ? std::string("0") : s.substr(nz));
}

inline std::string hexOfBytes(const std::string& bigEndian)
{
    auto n = bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.data()), static_cast<int>(bigEndian.size()), nullptr));
    return hexOf(n.get());
}

// x from y and x's sign bit: x^2 = (y^2 - 1) / (d y^2 + 1) mod p.
inline std::string ed25519Coordinates(std::string key)
{
    // The top bit of the last little-endian byte is x's parity, so it is saved, then cleared
    // before the 32 bytes are read as y.
    bool xOdd = (static_cast<unsigned char>(key[31]) & 0x80) != 0;
    key[31] = static_cast<char>(key[31] & 0x7f);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    auto y = bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(key.data()), 32, nullptr));
    auto p = bn(BN_new()), d = bn(BN_new()), t = bn(BN_new()), y2 = bn(BN_new()), num = bn(BN_new()),
         den = bn(BN_new()), x = bn(BN_new());
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // The curve constant d = -121665/121666 mod p, the division done by multiplying with an
    // inverse.
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_one(t.get());
    BN_mod_sub(num.get(), y2.get(), t.get(), p.get(), ctx.get());
    BN_mod_mul(den.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(den.get(), den.get(), t.get(), p.get(), ctx.get());
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(num.get(), num.get(), den.get(), p.get(), ctx.get());
    // No square root means that no x fits this y.
    if (!BN_mod_sqrt(x.get(), num.get(), p.get(), ctx.get())) throw std::runtime_error("not an Ed25519 point");
    // p is odd, so a nonzero root x and p - x differ in parity, and the saved bit picks one.
    if (BN_is_odd(x.get()) != xOdd) BN_sub(x.get(), p.get(), x.get());
    return hexOf(x.get()) + "," + hexOf(y.get());
}

} // namespace putty_detail

// "ssh-ed25519 AAAA... comment" -> "ssh-ed25519@<port>:<host>=0x...,0x...".
inline std::string puttyCacheLine(const std::string& publicKeyLine, const std::string& host, int port)
{
    using namespace putty_detail;
    std::istringstream in(publicKeyLine);
    std::string type, b64;
    in >> type >> b64;
    auto decoded = base64Decode(b64);
    if (!decoded) throw std::runtime_error("not a public key line");
    const std::string& blob = *decoded;
    std::size_t at = 0;
    if (readString(blob, at) != type) throw std::runtime_error("type mismatch");
    std::string puttyType, value;
    if (type == "ssh-rsa") {
        puttyType = "rsa2";
        auto e = readString(blob, at);
        auto n = readString(blob, at);
        value = hexOfBytes(e) + "," + hexOfBytes(n);
    } else if (type == "ssh-ed25519") {
        puttyType = type;
        value = ed25519Coordinates(readString(blob, at));
    } else if (type.starts_with("ecdsa-sha2-")) {
        puttyType = type;
        readString(blob, at); // the curve name
        auto q = readString(blob, at);
        // An uncompressed point is a marker byte, then X and Y of equal length: 65 bytes give half
        // = 32, X from offset 1 and Y from 33.
        std::size_t half = (q.size() - 1) / 2;
        value = hexOfBytes(q.substr(1, half)) + "," + hexOfBytes(q.substr(1 + half));
    } else {
        throw std::runtime_error("no PuTTY form for " + type);
    }
    return puttyType + "@" + std::to_string(port) + ":" + host + "=" + value;
}

} // namespace tarnel::testing
