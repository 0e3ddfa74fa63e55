/*
 * Rebuilds the SSH public key blob from the two numbers of a cached host key and hashes it into a
 * fingerprint. convertPuttyHostKey picks a builder by key type; the builder parses the value with
 * parsePair, checks the numbers and writes the wire format with putString, plus putMpint for RSA.
 * sha256Fingerprint then hashes the finished blob, so a single byte out of place gives a
 * fingerprint that matches nothing. Input that does not fit comes back as an Error with its
 * reason.
 */
#include "importer/putty_host_key.h"

#include "base/encoding.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel::importer {
namespace {

// These deleters let unique_ptr own OpenSSL's C objects, so an early return frees them; unique_ptr
// does not call a deleter for a null pointer.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// RSA moduli go up to 16384 bits; anything longer is not a key.
constexpr std::size_t kMaxHexDigits = 4096;

// "0x1f" -> 31. PuTTY writes no leading zeros, but extra ones do no harm.
Bn parseHex(std::string_view s)
{
    // At least one digit must follow the prefix: "0x" alone has size 2 and is refused.
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return nullptr;
    s.remove_prefix(2);
    // Leading zeros count towards the limit of 4096 digits, which at 4 bits each is 16384 bits.
    if (s.size() > kMaxHexDigits) return nullptr;
    // BN_hex2bn would also take a leading minus sign, so the digits are checked first.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return nullptr;
    // BN_hex2bn reads up to a terminating zero byte, which a string_view does not promise, hence
    // the copy.
    std::string digits(s);
    BIGNUM* b = nullptr;
    // The return value is the number of digits read, 0 on failure; "1f" must give 2.
    if (BN_hex2bn(&b, digits.c_str()) != static_cast<int>(digits.size())) {
        BN_free(b);
        return nullptr;
    }
    return Bn(b);
}

// The two numbers of "0x<a>,0x<b>".
bool parsePair(std::string_view value, Bn& a, Bn& b)
{
    auto comma = value.find(',');
    if (comma == std::string_view::npos) return false;
    // The split is at the first comma, so a second one lands in b's part and fails its digit
    // check. When the result is false, one of the two may still be set.
    a = parseHex(value.substr(0, comma));
    b = parseHex(value.substr(comma + 1));
    return a && b;
}

// SSH wire format (RFC 4251): a string is a 32-bit big-endian length and
// the bytes.
void putString(std::string& out, std::string_view bytes)
{
    // "ssh-rsa" becomes 00 00 00 07 and its seven bytes.
    auto n = static_cast<std::uint32_t>(bytes.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += bytes;
}

// A non-negative number as an SSH mpint: OpenSSL's MPI form is the same
// (length, big-endian bytes, a zero byte in front when the top bit is set).
void putMpint(std::string& out, const BIGNUM* n)
{
    // With a null buffer BN_bn2mpi only reports the size, length field included: 128 takes 6
    // bytes, 00 00 00 02 00 80.
    std::string mpi(static_cast<std::size_t>(BN_bn2mpi(n, nullptr)), '\0');
    BN_bn2mpi(n, reinterpret_cast<unsigned char*>(mpi.data()));
    out += mpi;
}

// Big-endian, left-padded with zeros to width bytes.
std::string padded(const BIGNUM* n, int width)
{
    std::string out(static_cast<std::size_t>(width), '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
    return out;
}

Result<std::string> sha256Fingerprint(const std::string& blob)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int len = 0;
    if (EVP_Digest(blob.data(), blob.size(), hash.data(), &len, EVP_sha256(), nullptr) != 1)
        return Error("SHA-256 is not available");
    // Only the len bytes written are encoded, not the whole array: 32 bytes give 44 Base64
    // characters, 43 once the padding is gone.
    std::string b64 = base64Encode(std::span<const std::uint8_t>(hash.data(), len));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

Result<std::string> rsaBlob(std::string_view value)
{
    Bn e, n;
    if (!parsePair(value, e, n)) return Error("the RSA numbers are not two hexadecimal values");
    // A modulus made of odd primes is odd, and a usable exponent is odd and above 1; zero fails as
    // even.
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || !BN_is_odd(n.get()) || BN_num_bits(n.get()) < 512)
        return Error("the RSA numbers do not make a public key");
    std::string blob;
    // The exponent goes before the modulus, as in PuTTY's value. With 65537 and a 2048-bit modulus
    // the blob is 11 + 7 + 261 = 279 bytes.
    putString(blob, "ssh-rsa");
    putMpint(blob, e.get());
    putMpint(blob, n.get());
    return blob;
}

// Edwards25519: -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19, with
// d = -121665/121666. The key is y in 32 little-endian bytes, x's lowest bit
// in the top bit (RFC 8032, 5.1.2).
Result<std::string> ed25519Blob(std::string_view value)
{
    Bn x, y;
    if (!parsePair(value, x, y)) return Error("the Ed25519 point is not two hexadecimal values");
    BnCtx ctx(BN_CTX_new());
    Bn p(BN_new()), d(BN_new()), t(BN_new()), x2(BN_new()), y2(BN_new()), left(BN_new()), right(BN_new());
    if (!ctx || !p || !d || !t || !x2 || !y2 || !left || !right) return Error("out of memory");
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // Adding p to x would still satisfy the curve equation, but as p is odd it would flip x's
    // lowest bit and so change the key. y below p also leaves the top bit of the 32 bytes free.
    if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0)
        return Error("the Ed25519 point is out of range");
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
    BN_mul_word(d.get(), 121665);
    BN_sub(d.get(), p.get(), d.get()); // d = p - 121665/121666 (mod p)
    // BN_mul_word does not reduce, so the product can exceed p and the subtraction can go
    // negative; BN_nnmod brings d back into 0 to p - 1.
    BN_nnmod(d.get(), d.get(), p.get(), ctx.get());
    BN_mod_sqr(x2.get(), x.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(left.get(), y2.get(), x2.get(), p.get(), ctx.get());
    BN_mod_mul(right.get(), x2.get(), y2.get(), p.get(), ctx.get());
    BN_mod_mul(right.get(), right.get(), d.get(), p.get(), ctx.get());
    BN_add_word(right.get(), 1);
    // If the product was p - 1, adding 1 gives p, which has to become 0 before it can be compared
    // with left.
    BN_mod(right.get(), right.get(), p.get(), ctx.get());
    if (BN_cmp(left.get(), right.get()) != 0) return Error("the Ed25519 point is not on the curve");

    std::string key(32, '\0');
    BN_bn2lebinpad(y.get(), reinterpret_cast<unsigned char*>(key.data()), 32);
    // The bit is added with OR because the other seven bits of the last byte belong to y: 0x12
    // becomes 0x92 when x is odd.
    if (BN_is_odd(x.get())) key[31] = static_cast<char>(key[31] | 0x80);
    std::string blob;
    putString(blob, "ssh-ed25519");
    putString(blob, key);
    return blob;
}

Result<std::string> ecdsaBlob(std::string_view curve, int nid, std::string_view value)
{
    Bn x, y;
    if (!parsePair(value, x, y)) return Error("the ECDSA point is not two hexadecimal values");
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return Error("the curve " + std::string(curve) + " is not available");
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    BnCtx ctx(BN_CTX_new());
    if (!point || !ctx) return Error("out of memory");
    // Coordinates past the field size are refused here too.
    if (EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1)
        return Error("the ECDSA point is not on the curve " + std::string(curve));
    // Rounded up to whole bytes: 256 bits give 32, 384 give 48 and 521 give 66.
    int width = (EC_GROUP_get_degree(group.get()) + 7) / 8;
    // The leading 04 marks an uncompressed point. Nothing separates the coordinates, so both need
    // the full width; for nistp256 that makes 65 bytes.
    std::string q = "\x04" + padded(x.get(), width) + padded(y.get(), width);
    std::string blob;
    putString(blob, "ecdsa-sha2-" + std::string(curve));
    // The curve's name is a field of its own, besides being part of the key type before it.
    putString(blob, curve);
    putString(blob, q);
    return blob;
}

} // namespace

Result<HostKeyFingerprint> convertPuttyHostKey(std::string_view puttyType, std::string_view value)
{
    struct Ecdsa {
        std::string_view curve;
        int nid;
    };
    static constexpr std::array<Ecdsa, 3> curves = {
        Ecdsa{"nistp256", NID_X9_62_prime256v1}, Ecdsa{"nistp384", NID_secp384r1}, Ecdsa{"nistp521", NID_secp521r1}};

    HostKeyFingerprint out;
    // A placeholder, since the type of key is not known yet; each branch below replaces it or
    // returns.
    Result<std::string> blob = Error("");
    if (puttyType == "rsa2") {
        out.keyType = "ssh-rsa";
        blob = rsaBlob(value);
    } else if (puttyType == "ssh-ed25519") {
        out.keyType = "ssh-ed25519";
        blob = ed25519Blob(value);
    } else {
        // ec points into the static table, so it stays valid after the loop.
        const Ecdsa* ec = nullptr;
        for (const auto& c : curves)
            if (puttyType == "ecdsa-sha2-" + std::string(c.curve)) ec = &c;
        if (!ec) return Error("unsupported key type " + std::string(puttyType));
        // Apart from "rsa2", PuTTY's names are the SSH names already and are passed on as they
        // are.
        out.keyType = std::string(puttyType);
        blob = ecdsaBlob(ec->curve, ec->nid, value);
    }
    if (!blob.ok()) return std::move(blob).error();
    out.fingerprint = TRY(sha256Fingerprint(*blob));
    return out;
}

} // namespace tarnel::importer
