// Loaded into FreeRDP's shadow server for the tests (LD_PRELOAD). FreeRDP
// gives every connection a TCP user timeout of 9 s, so a server drops a
// client that has read nothing for that long; a client built with a
// sanitizer, on a loaded machine, has stalled that long decoding a whole
// screen. The tests wait for signs rather than clocks, so the server keeps
// the kernel's own limit instead.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT) return 0;
    return real(fd, level, name, value, length);
}
