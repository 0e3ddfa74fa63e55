// libFuzzer target for the working-folder tracker: terminal output with
// OSC 7 reports in it, whole and cut in two.
// Beyond "no crash", it checks that the folder taken is always an absolute
// path or empty and never holds control characters (it ends up in the page
// and in the SFTP browser), that only the reports are cut out of the
// stream, and that the tracker keeps the last folder it took.

#include "ssh/cwd_tracker.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tarnel::ssh::CWDTracker;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

void checkFolder(const std::string& path)
{
    if (path.empty()) return;
    check(path[0] == '/');
    for (unsigned char c : path) check(c >= 0x20 && c != 0x7f);
}

// What the tracker leaves of a block is the block with whole sequences cut
// out, so it is never longer and text without a report passes unchanged.
void checkBlock(CWDTracker& t, std::string_view block)
{
    const std::string before = t.GetCWD();
    auto got = t.ProcessOutput(block);
    checkFolder(got.path);
    check(got.output.size() <= block.size());
    if (block.find("\x1b]7;") == std::string_view::npos) check(got.output == block && got.path.empty());
    check(t.GetCWD() == (got.path.empty() ? before : got.path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkFolder(tarnel::ssh::extractPathFromOSC7(input));

    CWDTracker whole;
    checkBlock(whole, input);

    // The first byte picks where the stream is cut.
    if (size > 1) {
        std::size_t cut = 1 + data[0] % (size - 1);
        CWDTracker split;
        checkBlock(split, input.substr(1, cut - 1));
        checkBlock(split, input.substr(cut));
        checkFolder(split.GetCWD());
    }
    return 0;
}
