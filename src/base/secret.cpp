/*
 * Keeps secret bytes in one block of size_ + 1 and wipes them before the block is freed, shortened
 * or replaced. The wipes take their length from size_, so size_ changes only after them.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tarnel {

void secureWipe(void* p, std::size_t n)
{
    if (p && n) OPENSSL_cleanse(p, n);
}

void secureWipe(std::string& s)
{
    // data() holds capacity() + 1 bytes, the short-string buffer included.
    secureWipe(s.data(), s.capacity());
    s.clear();
}

SecretString::SecretString(std::string_view text) : buf_(new char[text.size() + 1]), size_(text.size())
{
    std::memcpy(buf_.get(), text.data(), text.size());
    buf_[size_] = '\0';
}

SecretString SecretString::zeroed(std::size_t n)
{
    SecretString s;
    s.buf_.reset(new char[n + 1]());
    s.size_ = n;
    return s;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept
{
    if (this != &o) {
        // Moving into buf_ alone would free the old block with its bytes still in it.
        clear();
        buf_ = std::move(o.buf_);
        size_ = o.size_;
        o.size_ = 0;
    }
    return *this;
}

void SecretString::truncate(std::size_t n)
{
    if (n >= size_) return;
    // Wiping from n also sets the new NUL: 10 bytes cut to 4 zero the bytes 4 to 9.
    secureWipe(buf_.get() + n, size_ - n);
    size_ = n;
}

void SecretString::clear()
{
    if (buf_) secureWipe(buf_.get(), size_ + 1);
    buf_.reset();
    size_ = 0;
}

} // namespace tarnel
