// Times one vault Unlock (the Argon2id derivation plus the check value) in a
// fresh data directory, and the reference argon2 command-line tool with the
// same parameters in the same run. Prints the median of several runs each.

#include "app/tarnel_app.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int runs = 7;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double seconds(F&& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    using namespace tarnel;
    testing::TempDir dir;
    testing::ScopedEnv appdata("APPDATA", dir.path().c_str());

    int status = 0;
    {
        auto app = app::TarnelApp::New("bench");
        if (!app.ok() || !(*app)->CreateVault("correct horse battery staple").ok()) {
            std::fprintf(stderr, "cannot create the vault\n");
            status = 1;
        } else {
            // -m 16 is 2^16 KiB = 64 MiB; -p 4 lanes (the tool runs one thread per lane).
            const char* cmd = "echo -n 'correct horse battery staple' | argon2 saltsaltsaltsaltsaltsaltsaltsalt -id -t 3 -m 16 -p 4 -l 32 -r >/dev/null";
            // The two alternate, so a change in the machine's load touches both alike.
            std::vector<double> unlock, cli;
            for (int i = 0; i < runs; ++i) {
                (*app)->Lock();
                bool ok = true;
                unlock.push_back(seconds([&] { ok = (*app)->Unlock("correct horse battery staple").ok(); }));
                int rc = 0;
                cli.push_back(seconds([&] { rc = std::system(cmd); }));
                if (!ok || rc != 0) status = 1;
            }
            double ours = median(unlock), peer = median(cli);
            std::printf("RESULT\tvault Unlock (Argon2id 64 MiB t=3 p=4)\t%.3f\ts\t<= 1.1x argon2 CLI\t%.3f s\n", ours, peer);
            std::printf("RESULT\tvault Unlock / argon2 CLI\t%.2f\tx\t<= 1.1\t-\n", ours / peer);
        }
    }
    return status;
}
