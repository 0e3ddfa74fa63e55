#pragma once
// Move-only owners of libssh's handles: the session, a channel, an SFTP
// session and an SFTP file. Each frees its handle exactly once, the way libssh
// wants it freed, so no early return or teardown path can leak or free twice.
// Thread rules are the callers': a handle on a live connection is used under
// that connection's lock (SSHSession).

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstdlib>
#include <utility>

namespace tarnel::ssh {

template <typename T, void (*Free)(T*)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T* h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept
    {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    T* get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Gives the handle up without freeing it.
    T* release() { return std::exchange(h_, nullptr); }
    void reset(T* h = nullptr)
    {
        if (T* old = std::exchange(h_, h)) Free(old);
    }

private:
    T* h_ = nullptr;
};

namespace handles {

// Says goodbye to the server when the connection is still up.
inline void freeSession(ssh_session_struct* s)
{
    ssh_disconnect(s);
    ssh_free(s);
}

inline void freeChannel(ssh_channel_struct* c)
{
    ssh_channel_close(c);
    ssh_channel_free(c);
}

// Closes the SFTP channel with the server.
inline void freeSftp(sftp_session_struct* s) { sftp_free(s); }

// Closes the remote handle; the memory goes whatever the server answers.
inline void freeSftpFile(sftp_file_struct* f) { sftp_close(f); }

} // namespace handles

using SessionHandle = UniqueHandle<ssh_session_struct, handles::freeSession>;
using ChannelHandle = UniqueHandle<ssh_channel_struct, handles::freeChannel>;
using SftpHandle = UniqueHandle<sftp_session_struct, handles::freeSftp>;
using SftpFileHandle = UniqueHandle<sftp_file_struct, handles::freeSftpFile>;

// Once the SSH connection is gone libssh has freed the channels with it:
// these free what is left without a request and without touching the channel.
inline void discardOrphaned(SftpHandle& h)
{
    if (sftp_session_struct* s = h.release()) {
        s->channel = nullptr;
        sftp_free(s);
    }
}

inline void discardOrphaned(SftpFileHandle& h)
{
    if (sftp_file_struct* f = h.release()) {
        ssh_string_free(f->handle);
        std::free(f->name);
        std::free(f);
    }
}

} // namespace tarnel::ssh
