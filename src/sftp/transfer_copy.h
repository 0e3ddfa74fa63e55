#pragma once
// One run of one transfer: a file, link or whole folder copied from one
// endpoint to the other. Every file goes to "<target>.tarnel-part" and is
// renamed over the target only once it is complete and its size checked.
// What a run learns (files finished, answers given, parts begun) stays in
// CopyMemory, so a later run over a new connection continues where it
// stopped.

#include "base/error.h"
#include "sftp/transfer.h"
#include "sftp/transfer_endpoint.h"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace tarnel::sftp {

inline constexpr const char* kUnfinishedSuffix = ".tarnel-part";

enum class ConflictAnswer { Overwrite, Skip, Rename, Resume, Cancel };

std::optional<ConflictAnswer> conflictAnswerFromText(const std::string& text);

struct CopyMemory {
    std::set<std::string> finished;               // relative paths done (or skipped)
    std::map<std::string, std::string> targets;   // relative path -> the target chosen for it
    std::set<std::string> partsBegun;             // targets whose part file is ours
    std::optional<ConflictAnswer> forAll;         // an answer given with applyToAll
};

// What a run reports to its transfer; called on the run's thread.
class CopyHost {
public:
    virtual ~CopyHost() = default;
    virtual bool cancelled() = 0;
    // The run is busy (counting a folder): it has not stalled.
    virtual void working() = 0;
    virtual void counted(std::int64_t bytesTotal, std::int64_t filesTotal) = 0;
    virtual void progress(std::int64_t bytesDone, std::int64_t filesDone) = 0;
    // Waits for the page's answer; Cancel when the transfer is cancelled.
    virtual ConflictAnswer ask(const TransferConflict& conflict) = 0;
};

struct CopyOutcome {
    enum class Kind { Done, Failed, Cancelled } kind = Kind::Done;
    std::string error; // a sentence, for Failed
};

CopyOutcome copyTree(Endpoint& from, const std::string& source, Endpoint& to, const std::string& target,
    CopyMemory& memory, CopyHost& host);

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
std::string numberedName(const std::string& path, int n);

} // namespace tarnel::sftp
