/*
 * Compares two texts line by line and renders the difference as unified diff hunks. UnifiedDiff
 * splits both texts into views, gives equal lines equal numbers, has Differ turn the two number
 * sequences into one ordered edit script, then walks that script forward to cut and print hunks.
 * Differ trims the common ends of a block and tries an exact search within a work budget; failing
 * that, it splits the block at lines unique to both sides, or replaces it whole. The script must
 * stay in text order, because the hunk headers take their line numbers from it.
 */
#include "ai/text_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tarnel::ai {
namespace {

// Deletions and insertions count together over all hunks, so a replaced line uses up two; context
// lines are free.
constexpr std::size_t maxChangedLines = 2000;
// The most edits the exact search looks for before it falls back to
// anchoring on lines that occur once on each side.
constexpr int maxEdits = 2048;
// Bounds the search's work (about rounds x lines) on very long texts.
constexpr std::int64_t maxSearchWork = 50'000'000;
// Nesting limit for anchored splits: a block at depth 8 that the exact search gives up on is
// replaced whole.
constexpr int maxAnchorDepth = 8;

enum class Kind : std::uint8_t { Equal, Delete, Insert };

// One line of the edit script; ai and bi are the positions in before and
// after where it stands (the line itself for Equal, Delete and Insert).
struct Op {
    Kind kind;
    int ai;
    int bi;
};

// Lines with their LF; the last one has none when the text does not end in one.
std::vector<std::string_view> splitLines(std::string_view text)
{
    // The views point into text and are valid only as long as it is. "a\nb" gives "a\n" and "b",
    // "a\n" gives one line, and an empty text gives none.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Appends to ops_ strictly from left to right, so each step must emit everything before a position
// ahead of what follows it. It keeps references to the two number lists, which must outlive it,
// and run moves the script out, so an instance serves one run.
class Differ {
public:
    Differ(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

    std::vector<Op> run()
    {
        diff(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size()), 0);
        return std::move(ops_);
    }

private:
    void equal(int i, int j) { ops_.push_back({Kind::Equal, i, j}); }
    void del(int i, int j) { ops_.push_back({Kind::Delete, i, j}); }
    void ins(int i, int j) { ops_.push_back({Kind::Insert, i, j}); }

    // Deletions come first and stand at b0; insertions follow and stand at a1. That keeps ai and
    // bi equal to the lines already consumed on each side. Either range may be empty, which leaves
    // a pure insertion or deletion.
    void replace(int a0, int a1, int b0, int b1)
    {
        for (int i = a0; i < a1; ++i) del(i, b0);
        for (int j = b0; j < b1; ++j) ins(a1, j);
    }

    // Works on half-open ranges and emits the common head, the differing middle, then the common
    // tail.
    void diff(int a0, int a1, int b0, int b1, int depth)
    {
        int head = 0;
        while (a0 + head < a1 && b0 + head < b1 && a_[a0 + head] == b_[b0 + head]) ++head;
        for (int k = 0; k < head; ++k) equal(a0 + k, b0 + k);
        a0 += head;
        b0 += head;
        int tail = 0;
        while (a1 - tail > a0 && b1 - tail > b0 && a_[a1 - tail - 1] == b_[b1 - tail - 1]) ++tail;
        a1 -= tail;
        b1 -= tail;
        // With one side used up, only insertions or deletions remain. Past this test both sides
        // have at least one line, which myers needs because it divides by n + m.
        if (a0 == a1 || b0 == b1) {
            replace(a0, a1, b0, b1);
        } else if (!myers(a0, a1, b0, b1)) {
            // myers and anchored add nothing to ops_ when they return false, so the next fallback
            // can emit the whole block without duplicates.
            if (depth >= maxAnchorDepth || !anchored(a0, a1, b0, b1, depth)) replace(a0, a1, b0, b1);
        }
        for (int k = 0; k < tail; ++k) equal(a1 + k, b1 + k);
    }

    // Myers' greedy search for the shortest edit script, keeping each round's
    // furthest reaches to walk back; gives up past maxEdits.
    bool myers(int a0, int a1, int b0, int b1)
    {
        const int n = a1 - a0, m = b1 - b0;
        // For 100,000 lines in total this allows 50,000,000 / 100,000 = 500 rounds; for 10,000 it
        // gives 5,000, and maxEdits then caps the limit at 2,048. Very long blocks still get 256.
        const int budget = static_cast<int>(std::max<std::int64_t>(256, maxSearchWork / (n + m)));
        const int limit = std::min({n + m, maxEdits, budget});
        const int offset = limit + 1;
        // v[offset + k] is the furthest x reached on diagonal k = x - y. The spare slot at each
        // end lets the edge diagonals read a neighbour, and the zero at k = 1 starts round 0 at x
        // = 0.
        std::vector<int> v(2 * static_cast<std::size_t>(limit) + 3, 0);
        std::vector<std::vector<int>> trace;
        for (int d = 0; d <= limit; ++d) {
            // After d edits k has the parity of d, so the step is 2 and the neighbours read here
            // still hold the values of round d - 1.
            for (int k = -d; k <= d; k += 2) {
                // Coming from k + 1 inserts a line and keeps x; coming from k - 1 deletes one and
                // advances x. A tie goes to the deletion.
                int x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1]
                                                                                     : v[offset + k - 1] + 1;
                int y = x - k;
                while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
                v[offset + k] = x;
                if (x >= n && y >= m) {
                    trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
                    walkBack(trace, a0, b0, n, m);
                    return true;
                }
            }
            // Keeps just diagonals -d to d, so diagonal k sits at index k + d of this round's
            // entry.
            trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
        }
        return false;
    }

    // Starts at (n, m) and repeats the search's choice for each round from the reaches of the
    // round before. The test for down must therefore match the one in myers exactly, ties
    // included. Steps are collected backwards and reversed at the end.
    void walkBack(const std::vector<std::vector<int>>& trace, int a0, int b0, int n, int m)
    {
        std::vector<Op> rev;
        int x = n, y = m;
        for (int d = static_cast<int>(trace.size()) - 1; d > 0; --d) {
            const std::vector<int>& prev = trace[d - 1]; // index k + (d - 1)
            const int k = x - y;
            auto at = [&](int kk) { return prev[kk + d - 1]; };
            const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
            const int prevK = down ? k + 1 : k - 1;
            const int prevX = at(prevK);
            const int prevY = prevX - prevK;
            while (x > prevX && y > prevY) --x, --y, rev.push_back({Kind::Equal, a0 + x, b0 + y});
            if (down) rev.push_back({Kind::Insert, a0 + prevX, b0 + prevY});
            else rev.push_back({Kind::Delete, a0 + prevX, b0 + prevY});
            x = prevX;
            y = prevY;
        }
        while (x > 0 && y > 0) --x, --y, rev.push_back({Kind::Equal, a0 + x, b0 + y});
        ops_.insert(ops_.end(), rev.rbegin(), rev.rend());
    }

    // Lines that occur exactly once on each side, kept in an order both sides
    // agree on (longest increasing run), split the problem into small gaps.
    bool anchored(int a0, int a1, int b0, int b1, int depth)
    {
        // The positions are those of the last occurrence, so they identify a line only while its
        // count is 1.
        struct Seen {
            int countA = 0, countB = 0, posA = 0, posB = 0;
        };
        std::unordered_map<int, Seen> seen;
        for (int i = a0; i < a1; ++i) {
            Seen& s = seen[a_[i]];
            ++s.countA;
            s.posA = i;
        }
        for (int j = b0; j < b1; ++j) {
            auto it = seen.find(b_[j]);
            if (it == seen.end()) continue;
            ++it->second.countB;
            it->second.posB = j;
        }
        std::vector<std::pair<int, int>> pairs;
        for (const auto& [line, s] : seen)
            if (s.countA == 1 && s.countB == 1) pairs.emplace_back(s.posA, s.posB);
        if (pairs.empty()) return false;
        // The map yields pairs in no useful order; sorting by position in before is what makes an
        // increasing run of b positions a valid common order.
        std::sort(pairs.begin(), pairs.end());

        // Longest increasing subsequence of the b positions.
        std::vector<int> tails, tailIndex, parent(pairs.size(), -1);
        // tails[p] is the smallest b position that ends a run of p + 1 pairs, and tailIndex[p] is
        // its pair. For b positions 3, 1, 2 tails goes [3], [1], [1, 2], and following parent back
        // gives the run 1, 2.
        for (int i = 0; i < static_cast<int>(pairs.size()); ++i) {
            int pos = static_cast<int>(std::lower_bound(tails.begin(), tails.end(), pairs[i].second) - tails.begin());
            if (pos == static_cast<int>(tails.size())) tails.push_back(pairs[i].second), tailIndex.push_back(i);
            else tails[pos] = pairs[i].second, tailIndex[pos] = i;
            parent[i] = pos > 0 ? tailIndex[pos - 1] : -1;
        }
        std::vector<std::pair<int, int>> anchors;
        for (int i = tailIndex.back(); i >= 0; i = parent[i]) anchors.push_back(pairs[i]);
        std::reverse(anchors.begin(), anchors.end());

        // Each gap before an anchor is diffed ahead of the anchor itself, and the gap after the
        // last one follows. Every gap gets a search budget of its own.
        int ai = a0, bi = b0;
        for (auto [pa, pb] : anchors) {
            diff(ai, pa, bi, pb, depth + 1);
            equal(pa, pb);
            ai = pa + 1;
            bi = pb + 1;
        }
        diff(ai, a1, bi, b1, depth + 1);
        return true;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<Op> ops_;
};

// Lines bring their own LF, so only a final line without one needs the break and the marker.
void appendLine(std::string& out, char sign, std::string_view line)
{
    out.push_back(sign);
    out.append(line);
    if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

// start counts from zero: start 4 gives "5,3" for three lines, "5" for one and "4,0" for none.
std::string range(int start, int count)
{
    // As diff writes it: an empty range names the line before it, and a
    // count of one is left out.
    if (count == 0) return std::to_string(start) + ",0";
    if (count == 1) return std::to_string(start + 1);
    return std::to_string(start + 1) + "," + std::to_string(count);
}

} // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view path, int context)
{
    if (before == after) return "";
    // A negative context becomes 0, and the upper bound keeps 2 * context within an int.
    context = std::clamp(context, 0, 1 << 20);
    const auto a = splitLines(before);
    const auto b = splitLines(after);

    // Lines as numbers, so the search compares integers.
    std::unordered_map<std::string_view, int> ids;
    // ids is shared by both calls, so a line has the same number on either side. emplace keeps an
    // existing entry: "x", "y", "x" become 0, 1, 0.
    auto number = [&](const std::vector<std::string_view>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (std::string_view l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> an = number(a);
    const std::vector<int> bn = number(b);
    const std::vector<Op> ops = Differ(an, bn).run();

    std::size_t totalChanged = 0;
    for (const Op& op : ops)
        if (op.kind != Kind::Equal) ++totalChanged;

    std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
    std::size_t shown = 0;
    const std::size_t size = ops.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t first = i;
        while (first < size && ops[first].kind == Kind::Equal) ++first;
        if (first == size) break;
        // Grow the hunk while the next change is within two contexts.
        std::size_t last = first; // one past the last change
        std::size_t j = first;
        while (j < size) {
            while (j < size && ops[j].kind != Kind::Equal) ++j;
            last = j;
            std::size_t run = j;
            while (run < size && ops[run].kind == Kind::Equal) ++run;
            // With a context of 3, six equal lines between two changes join them in one hunk;
            // seven split them and leave one line unprinted.
            if (run == size || run - j > static_cast<std::size_t>(2 * context)) break;
            j = run;
        }
        // i is where the previous hunk ended, so the leading context cannot repeat lines already
        // printed.
        std::size_t start = first - std::min<std::size_t>(first - i, context);
        std::size_t end = std::min(size, last + context);

        std::string body;
        int oldCount = 0, newCount = 0;
        bool truncated = false;
        for (std::size_t k = start; k < end; ++k) {
            const Op& op = ops[k];
            if (op.kind != Kind::Equal && shown == maxChangedLines) {
                truncated = true;
                break;
            }
            switch (op.kind) {
            case Kind::Equal: appendLine(body, ' ', a[op.ai]); ++oldCount; ++newCount; break;
            case Kind::Delete: appendLine(body, '-', a[op.ai]); ++oldCount; ++shown; break;
            case Kind::Insert: appendLine(body, '+', b[op.bi]); ++newCount; ++shown; break;
            }
        }
        // Written after the body is built, because a cut hunk must count only the lines it really
        // holds.
        out += "@@ -" + range(ops[start].ai, oldCount) + " +" + range(ops[start].bi, newCount) + " @@\n";
        out += body;
        if (truncated) {
            out += "\xE2\x80\xA6 " + std::to_string(totalChanged - shown) + " more changed lines\n";
            break;
        }
        i = end;
    }
    return out;
}

} // namespace tarnel::ai
