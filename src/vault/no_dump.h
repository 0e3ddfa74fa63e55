#pragma once
// While any NoDump object lives, the process refuses core dumps and ptrace
// attachment by other processes of the same user (PR_SET_DUMPABLE 0 and a
// core size limit of 0). The previous settings come back when the last one
// goes, so a locked program dumps as any other.

namespace tarnel::vault {

class NoDump {
public:
    NoDump();
    ~NoDump();
    NoDump(const NoDump&) = delete;
    NoDump& operator=(const NoDump&) = delete;
};

} // namespace tarnel::vault
