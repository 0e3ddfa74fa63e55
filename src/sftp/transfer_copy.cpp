#include "sftp/transfer_copy.h"

#include "sftp/file_entry.h"

#include "base/mutex.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tarnel::sftp {
namespace {

using Kind = EndpointEntry::Kind;

// Files copied at once in a folder: enough to keep the link busy between
// one file's round trips.
constexpr std::size_t kFilesAtOnce = 4;

struct Item {
    std::string rel; // "" for the top entry
    EndpointEntry entry;
};

std::string under(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

std::string side(const Endpoint& e) { return e.local() ? "on this computer" : "on the server"; }

// The run stopped on purpose: a status that carries no reason.
Error cancelledError() { return Error(""); }

// Up to length bytes of path from offset on.
Result<std::string> readRange(Endpoint& e, const std::string& path, std::uint64_t offset, std::size_t length)
{
    std::string out;
    Status st = e.read(path, offset, offset + length, [&](std::string_view chunk) -> Status {
        out.append(chunk.substr(0, length - out.size()));
        if (out.size() >= length) return Error("enough"); // stops the read early
        return ok();
    });
    if (out.size() < length && !st.ok()) return st.error();
    return out;
}

class Copy {
public:
    Copy(Endpoint& from, Endpoint& to, CopyMemory& memory, CopyHost& host)
        : from_(from), to_(to), memory_(memory), host_(host)
    {
    }

    CopyOutcome run(const std::string& source, const std::string& target)
    {
        Status st = runAll(source, target);
        if (st.ok()) return {CopyOutcome::Kind::Done, ""};
        if (cancelled_ || host_.cancelled()) return {CopyOutcome::Kind::Cancelled, ""};
        return {CopyOutcome::Kind::Failed, st.error().message()};
    }

private:
    Error fail(const std::string& what, const Error& why) { return Error("Could not " + what + ": " + why.message() + "."); }

    Status runAll(const std::string& source, const std::string& target)
    {
        auto top = from_.lstat(source);
        if (!top.ok()) return fail("read " + displayText(source) + " " + side(from_), top.error());
        if (!*top) return Error(displayText(source) + " does not exist " + side(from_) + ".");
        std::vector<Item> items;
        TRY_STATUS(plan(source, "", **top, items));

        std::int64_t bytesTotal = 0, filesTotal = 0;
        for (const auto& i : items)
            if (i.entry.kind != Kind::Dir) bytesTotal += static_cast<std::int64_t>(i.entry.size), ++filesTotal;
        host_.counted(bytesTotal, filesTotal);

        // Folders first, parents before what they hold; then the files and
        // links, several at a time.
        std::vector<std::pair<std::string, EndpointEntry>> folders;
        std::vector<const Item*> entries;
        for (const auto& item : items) {
            if (host_.cancelled()) return cancelledError();
            if (item.entry.kind == Kind::Dir) {
                const std::string to = under(target, item.rel);
                TRY_STATUS(makeFolder(to));
                folders.emplace_back(to, item.entry);
            } else {
                entries.push_back(&item);
            }
        }
        TRY_STATUS(copyEntries(entries, source, target));
        // Innermost first: their contents are in, so their times stay.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            if (Status st = to_.setAttributes(it->first, it->second.mode, it->second.modTime); !st.ok())
                return fail("set the mode and time of " + displayText(it->first) + " " + side(to_), st.error());
        return ok();
    }

    // Copies the files and links, kFilesAtOnce at a time: each waits for its
    // own round trips, and the others' go meanwhile. The first failure stops
    // the rest after their current file.
    Status copyEntries(const std::vector<const Item*>& entries, const std::string& source, const std::string& target)
    {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; !stopped_ && (i = next++) < entries.size();) {
                const Item& item = *entries[i];
                const std::string from = under(source, item.rel), to = under(target, item.rel);
                Status st = item.entry.kind == Kind::Link ? copyLink(item, from, to) : copyFile(item, from, to);
                if (!st.ok()) {
                    MutexLock lock(mu_);
                    if (failure_.ok()) failure_ = st;
                    stopped_ = true;
                }
            }
        };
        std::vector<std::thread> helpers;
        for (std::size_t n = 1; n < std::min(kFilesAtOnce, entries.size()); ++n) helpers.emplace_back(work);
        work();
        for (auto& t : helpers) t.join();
        MutexLock lock(mu_);
        return failure_;
    }

    // Folders before what they hold; devices, sockets and pipes are left out.
    Status plan(const std::string& root, const std::string& rel, const EndpointEntry& entry, std::vector<Item>& items)
    {
        if (host_.cancelled()) return cancelledError();
        host_.working();
        if (entry.kind == Kind::Other) return ok();
        items.push_back({rel, entry});
        if (entry.kind != Kind::Dir) return ok();
        const std::string dir = under(root, rel);
        auto children = from_.list(dir);
        if (!children.ok()) return fail("list " + displayText(dir) + " " + side(from_), children.error());
        std::sort(children->begin(), children->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& child : *children)
            TRY_STATUS(plan(root, rel.empty() ? child.name : rel + "/" + child.name, child.entry, items));
        return ok();
    }

    Status makeFolder(const std::string& to)
    {
        auto there = to_.lstat(to);
        if (!there.ok()) return fail("read " + displayText(to) + " " + side(to_), there.error());
        if (*there) {
            // An existing folder takes the new contents; each file asks on its own.
            if ((*there)->kind == Kind::Dir) return ok();
            return Error("Could not make the folder " + displayText(to) + " " + side(to_) + ": something else has that name.");
        }
        if (Status st = to_.makeDir(to); !st.ok()) return fail("make the folder " + displayText(to) + " " + side(to_), st.error());
        MutexLock lock(mu_);
        madeFolders_.insert(to);
        return ok();
    }

    // Bytes that went (or were there already) and files done, as the page sees them.
    void moved(std::int64_t bytes, bool fileDone)
    {
        MutexLock lock(mu_);
        bytesDone_ += bytes;
        if (fileDone) ++filesDone_;
        host_.progress(bytesDone_, filesDone_);
    }

    void countDone(const Item& item, std::int64_t bytesLeft)
    {
        {
            MutexLock lock(mu_);
            memory_.finished.insert(item.rel);
        }
        moved(bytesLeft, true);
    }

    bool finished(const Item& item)
    {
        MutexLock lock(mu_);
        return memory_.finished.count(item.rel) > 0;
    }

    // Nothing can be in the way in a folder this run made.
    bool inMadeFolder(const std::string& path)
    {
        std::size_t slash = path.rfind('/');
        MutexLock lock(mu_);
        return slash != std::string::npos && madeFolders_.count(path.substr(0, slash)) > 0;
    }

    // Where the entry goes after any conflict question; nothing when skipped.
    // resume tells that the existing target is to be continued.
    Result<std::optional<std::string>> chooseTarget(const Item& item, const std::string& from, const std::string& to,
        bool& resume)
    {
        resume = false;
        {
            MutexLock lock(mu_);
            if (auto chosen = memory_.targets.find(item.rel); chosen != memory_.targets.end())
                return std::optional<std::string>(chosen->second);
        }
        if (inMadeFolder(to)) return std::optional<std::string>(to);
        auto there = to_.lstat(to);
        if (!there.ok()) return fail("read " + displayText(to) + " " + side(to_), there.error());
        if (!*there) return std::optional<std::string>(to);

        const EndpointEntry& existing = **there;
        TransferConflict c;
        c.path = displayText(to);
        const EndpointEntry& localEntry = to_.local() ? existing : item.entry;
        const EndpointEntry& remoteEntry = to_.local() ? item.entry : existing;
        c.localSize = static_cast<std::int64_t>(localEntry.size);
        c.localModTime = modTimeText(localEntry.modTime);
        c.remoteSize = static_cast<std::int64_t>(remoteEntry.size);
        c.remoteModTime = modTimeText(remoteEntry.modTime);
        c.canResume = item.entry.kind == Kind::File && existing.kind == Kind::File && existing.size < item.entry.size &&
                      endsAlike(from, to, existing.size);

        ConflictAnswer answer;
        {
            // One question at a time; an answer for all is seen by the next.
            MutexLock lock(askMu_);
            if (memory_.forAll && (*memory_.forAll != ConflictAnswer::Resume || c.canResume)) answer = *memory_.forAll;
            else answer = host_.ask(c);
        }
        switch (answer) {
        case ConflictAnswer::Cancel: cancelled_ = true; return cancelledError();
        case ConflictAnswer::Skip: return std::optional<std::string>();
        case ConflictAnswer::Overwrite: break;
        case ConflictAnswer::Resume:
            if (!c.canResume) return Error("Could not resume " + c.path + ": it is not shorter than the source.");
            resume = true;
            break;
        case ConflictAnswer::Rename: {
            std::string free;
            for (int n = 1;; ++n) {
                free = numberedName(to, n);
                auto taken = to_.lstat(free);
                if (!taken.ok()) return fail("read " + displayText(free) + " " + side(to_), taken.error());
                if (!*taken) break;
            }
            MutexLock lock(mu_);
            memory_.targets[item.rel] = free;
            return std::optional<std::string>(free);
        }
        }
        MutexLock lock(mu_);
        memory_.targets[item.rel] = to;
        return std::optional<std::string>(to);
    }

    // Whether the target's last bytes (at most one chunk) match the source's
    // at the same place: the cheap sign that the target is a start of it.
    bool endsAlike(const std::string& from, const std::string& to, std::uint64_t size)
    {
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, 64 * 1024));
        auto ours = readRange(to_, to, size - length, length);
        auto theirs = readRange(from_, from, size - length, length);
        return ours.ok() && theirs.ok() && ours->size() == length && *ours == *theirs;
    }

    Status copyLink(const Item& item, const std::string& from, const std::string& to)
    {
        if (finished(item)) {
            countDone(item, static_cast<std::int64_t>(item.entry.size));
            return ok();
        }
        auto link = from_.readLink(from);
        if (!link.ok()) return fail("read the link " + displayText(from) + " " + side(from_), link.error());
        bool resume = false;
        auto target = TRY(chooseTarget(item, from, to, resume));
        if (target) {
            if (auto there = to_.lstat(*target); there.ok() && *there) {
                if (Status st = to_.remove(*target); !st.ok())
                    return fail("replace " + displayText(*target) + " " + side(to_), st.error());
            }
            if (Status st = to_.makeLink(*link, *target); !st.ok())
                return fail("make the link " + displayText(*target) + " " + side(to_), st.error());
        }
        countDone(item, static_cast<std::int64_t>(item.entry.size));
        return ok();
    }

    Status copyFile(const Item& item, const std::string& from, const std::string& to)
    {
        if (finished(item)) {
            countDone(item, static_cast<std::int64_t>(item.entry.size));
            return ok();
        }
        bool resumeTarget = false;
        auto chosen = TRY(chooseTarget(item, from, to, resumeTarget));
        if (!chosen) {
            countDone(item, static_cast<std::int64_t>(item.entry.size));
            return ok();
        }
        const std::string& target = *chosen;
        const std::string part = target + kUnfinishedSuffix;
        const std::string shownTarget = displayText(target);
        bool partOurs = false;
        {
            MutexLock lock(mu_);
            partOurs = memory_.partsBegun.count(target) > 0;
        }

        // The size the copy is checked against. A remote source read moments
        // ago by the plan is taken as it was: the reads go on to its end, so
        // a file that changed since still fails the check below.
        EndpointEntry source = item.entry;
        if (from_.local() || resumeTarget || partOurs) {
            auto now = from_.lstat(from);
            if (!now.ok()) return fail("read " + displayText(from) + " " + side(from_), now.error());
            if (!*now || (*now)->kind != Kind::File) return Error(displayText(from) + " is no longer a file " + side(from_) + ".");
            source = **now;
        }

        if (resumeTarget) {
            // The shorter target continues as the part file.
            if (Status st = to_.rename(target, part); !st.ok()) return fail("resume " + shownTarget + " " + side(to_), st.error());
            partOurs = true;
        }
        std::uint64_t offset = 0;
        if (partOurs) {
            auto partEntry = to_.lstat(part);
            if (!partEntry.ok()) return fail("read " + displayText(part) + " " + side(to_), partEntry.error());
            if (*partEntry && (*partEntry)->kind == Kind::File && (*partEntry)->size <= source.size) offset = (*partEntry)->size;
        }
        {
            MutexLock lock(mu_);
            memory_.partsBegun.insert(target);
        }
        auto writer = to_.create(part, offset == 0);
        if (!writer.ok()) return fail("write " + displayText(part) + " " + side(to_), writer.error());

        // What this file has counted so far, taken back if it fails the check.
        std::int64_t counted = static_cast<std::int64_t>(offset);
        if (counted > 0) moved(counted, false);
        std::uint64_t at = offset;
        Status writeFailure;
        Status read = from_.read(from, offset, source.size, [&](std::string_view chunk) -> Status {
            if (host_.cancelled()) return cancelledError();
            if (stopped_) return Error("another file failed");
            if (Status st = (*writer)->write(at, chunk); !st.ok()) {
                writeFailure = st;
                return st;
            }
            at += chunk.size();
            counted += static_cast<std::int64_t>(chunk.size());
            moved(static_cast<std::int64_t>(chunk.size()), false);
            return ok();
        });
        if (host_.cancelled()) {
            writer->reset();
            discardUnfinished(target);
            return cancelledError();
        }
        if (!writeFailure.ok()) return fail("write " + displayText(part) + " " + side(to_), writeFailure.error());
        if (!read.ok()) return fail("read " + displayText(from) + " " + side(from_), read.error());
        auto size = (*writer)->finish(source.mode, source.modTime);
        if (!size.ok()) return fail("finish " + displayText(part) + " " + side(to_), size.error());
        if (*size != source.size) {
            discardUnfinished(target);
            moved(-counted, false);
            return Error("The copy of " + displayText(from) + " has " + std::to_string(*size) + " bytes instead of " +
                         std::to_string(source.size) + "; the file changed while it was copied.");
        }
        if (Status st = to_.rename(part, target); !st.ok())
            return fail("put " + shownTarget + " in place " + side(to_), st.error());
        {
            MutexLock lock(mu_);
            memory_.partsBegun.erase(target);
        }
        countDone(item, static_cast<std::int64_t>(source.size) - counted);
        return ok();
    }

    void discardUnfinished(const std::string& target)
    {
        (void)to_.remove(target + kUnfinishedSuffix);
        MutexLock lock(mu_);
        memory_.partsBegun.erase(target);
    }

    Endpoint& from_;
    Endpoint& to_;
    CopyMemory& memory_;
    CopyHost& host_;
    // Guards the run's shared state while several files are copied at once,
    // memory_'s sets included. Never held while waiting for an endpoint or
    // the page.
    Mutex mu_;
    std::int64_t bytesDone_ GUARDED_BY(mu_) = 0;
    std::int64_t filesDone_ GUARDED_BY(mu_) = 0;
    std::set<std::string> madeFolders_ GUARDED_BY(mu_);
    Status failure_ GUARDED_BY(mu_);
    // Held while a conflict is put to the page.
    Mutex askMu_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> stopped_{false}; // a file failed: the others stop
};

} // namespace

std::optional<ConflictAnswer> conflictAnswerFromText(const std::string& text)
{
    if (text == "overwrite") return ConflictAnswer::Overwrite;
    if (text == "skip") return ConflictAnswer::Skip;
    if (text == "rename") return ConflictAnswer::Rename;
    if (text == "resume") return ConflictAnswer::Resume;
    if (text == "cancel") return ConflictAnswer::Cancel;
    return std::nullopt;
}

std::string numberedName(const std::string& path, int n)
{
    std::size_t slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();
    return path.substr(0, dot) + " (" + std::to_string(n) + ")" + path.substr(dot);
}

CopyOutcome copyTree(Endpoint& from, const std::string& source, Endpoint& to, const std::string& target,
    CopyMemory& memory, CopyHost& host)
{
    return Copy(from, to, memory, host).run(source, target);
}

} // namespace tarnel::sftp
