// The per-session count of output the page has not acknowledged yet.

#include "ssh/output_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::ssh {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// One call on the flow and the state expected right after it.
struct Step {
    char op;           // 's' sent, 'a' acknowledged, 'r' reset
    std::size_t bytes; // for 's' and 'a'
    bool changed;      // what the call returned: held (for 's') or released
    bool held;
    std::size_t outstanding;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// The two marks leave a band in which the state depends on what came before: a count between them
// keeps reading if it rose from below, and keeps holding if it fell from above. Both comparisons
// are strict, so H itself does not hold and L itself does not release.
TEST(OutputFlowTest, HoldsAboveTheHighMarkAndReleasesBelowTheLowMark)
{
    constexpr std::size_t H = OutputFlow::kHighMark, L = OutputFlow::kLowMark;
    static_assert(L < H);
    // Counts carry over from step to step within a case. With 2H outstanding, acknowledging 5H
    // must stop at 0 and not wrap around the unsigned count, so the 10 bytes sent next give
    // exactly 10. The last case also needs the high mark to be at least 1 MiB, since that much is
    // sent without a hold.
    const std::vector<Case> cases = {
        {"exactly the high mark still reads", {{'s', H, false, false, H}}},
        {"one byte over holds", {{'s', H, false, false, H}, {'s', 1, true, true, H + 1}}},
        {"holding again reports no change", {{'s', 2 * H, true, true, 2 * H}, {'s', 32 * KiB, false, true, 2 * H + 32 * KiB}}},
        {"acknowledging down to the low mark keeps holding", {{'s', 2 * H, true, true, 2 * H}, {'a', 2 * H - L, false, true, L}}},
        {"one byte under the low mark releases", {{'s', 2 * H, true, true, 2 * H}, {'a', 2 * H - L + 1, true, false, L - 1}}},
        {"acknowledging while not held never releases anything",
            {{'s', 100, false, false, 100}, {'a', 100, false, false, 0}}},
        {"acknowledging more than is outstanding stops at zero",
            {{'s', 2 * H, true, true, 2 * H}, {'a', 5 * H, true, false, 0}, {'s', 10, false, false, 10}}},
        {"a reset releases a held session", {{'s', 3 * H, true, true, 3 * H}, {'r', 0, true, false, 0}}},
        {"a reset of a reading session changes nothing", {{'s', 10, false, false, 10}, {'r', 0, false, false, 0}}},
        {"acknowledgements that cross a reset are absorbed",
            {{'s', 2 * H, true, true, 2 * H}, {'r', 0, true, false, 0}, {'a', MiB, false, false, 0},
                {'s', MiB, false, false, MiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFlow flow;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            // The return value reports a change of state, not the state: a second sent() while
            // already held returns false although held() stays true.
            bool changed = s.op == 's' ? flow.sent(s.bytes) : s.op == 'a' ? flow.acknowledged(s.bytes) : flow.reset();
            EXPECT_EQ(changed, s.changed);
            EXPECT_EQ(flow.held(), s.held);
            EXPECT_EQ(flow.outstanding(), s.outstanding);
        }
    }
}

} // namespace
} // namespace tarnel::ssh
