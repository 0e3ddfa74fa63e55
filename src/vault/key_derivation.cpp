#include "vault/key_derivation.h"

#include <argon2.h>

namespace tarnel::vault {

Status argon2id(const Argon2Params& params, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t> out)
{
    // libargon2 takes non-const pointers but only writes the password when
    // ARGON2_FLAG_CLEAR_PASSWORD is set, which it is not: the caller owns it.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = const_cast<std::uint8_t*>(params.secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(params.secret.size());
    ctx.ad = const_cast<std::uint8_t*>(params.associatedData.data());
    ctx.adlen = static_cast<std::uint32_t>(params.associatedData.size());
    ctx.t_cost = params.passes;
    ctx.m_cost = params.memoryKiB;
    ctx.lanes = params.lanes;
    ctx.threads = params.threads;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2id_ctx(&ctx);
    if (rc != ARGON2_OK) return Error(argon2_error_message(rc));
    return ok();
}

} // namespace tarnel::vault
