#pragma once
// Plain text of a secret (a password, a private key, a passphrase) while it is
// in use. The bytes live in one heap block that is never copied behind our back
// (moves hand the block over) and is wiped when the holder goes away.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnel {

// Overwrites n bytes with zeros in a way the compiler may not drop as a dead
// store (OPENSSL_cleanse).
void secureWipe(void* p, std::size_t n);
// Wipes a std::string's whole buffer (its capacity) and empties it. For
// secrets that arrive as std::string, such as bridge arguments.
void secureWipe(std::string& s);

// Wipes a std::string when the scope ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    ~WipeOnExit() { secureWipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    // n zero bytes, to be filled through data().
    static SecretString zeroed(std::size_t n);

    SecretString(SecretString&& o) noexcept : buf_(std::move(o.buf_)), size_(o.size_) { o.size_ = 0; }
    SecretString& operator=(SecretString&& o) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { clear(); }

    std::string_view view() const { return {buf_ ? buf_.get() : "", size_}; }
    // NUL-terminated, for C libraries.
    const char* c_str() const { return buf_ ? buf_.get() : ""; }
    char* data() { return buf_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Keeps the first n bytes and wipes the rest.
    void truncate(std::size_t n);
    // Wipes and frees the bytes.
    void clear();

    friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

private:
    std::unique_ptr<char[]> buf_; // size_ + 1 bytes, the last one NUL
    std::size_t size_ = 0;
};

} // namespace tarnel
