#include "vault/no_dump.h"

#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarnel::vault {
namespace {

std::mutex mu;
int holders = 0;             // guarded by mu
int savedDumpable = 1;       // guarded by mu
rlimit savedCore{};          // guarded by mu
bool haveSavedCore = false;  // guarded by mu

} // namespace

NoDump::NoDump()
{
    std::lock_guard lock(mu);
    if (holders++ > 0) return;
    savedDumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    haveSavedCore = getrlimit(RLIMIT_CORE, &savedCore) == 0;
    if (haveSavedCore) {
        // Only the soft limit drops, so it can be raised again later.
        rlimit none = savedCore;
        none.rlim_cur = 0;
        (void)setrlimit(RLIMIT_CORE, &none);
    }
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NoDump::~NoDump()
{
    std::lock_guard lock(mu);
    if (--holders > 0) return;
    if (haveSavedCore) (void)setrlimit(RLIMIT_CORE, &savedCore);
    if (savedDumpable > 0) (void)prctl(PR_SET_DUMPABLE, savedDumpable, 0, 0, 0);
}

} // namespace tarnel::vault
