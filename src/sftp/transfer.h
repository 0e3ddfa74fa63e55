#pragma once
// What the page sees of one transfer of the queue (TransferService), and how
// its speed and time left are estimated.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tarnel::sftp {

// The open question when a target exists. Times are RFC 3339, UTC.
struct TransferConflict {
    std::string path; // the target that exists
    std::int64_t localSize = 0;
    std::string localModTime;
    std::int64_t remoteSize = 0;
    std::string remoteModTime;
    bool canResume = false; // the target is shorter than the source
};

struct TransferInfo {
    std::string id;
    std::string direction; // "upload" or "download"
    std::string sessionId;
    std::string name;
    std::string localPath;
    std::string remotePath;
    std::string state = "queued"; // queued, running, waiting, done, failed, cancelled
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = -1; // -1 while a folder is being counted
    std::int64_t filesDone = 0;
    std::int64_t filesTotal = 0;
    std::int64_t bytesPerSecond = 0;
    std::int64_t secondsLeft = -1;
    std::string error;
    bool resumable = false;
    std::optional<TransferConflict> conflict;

    bool finished() const { return state == "done" || state == "failed" || state == "cancelled"; }
};

void to_json(nlohmann::json& j, const TransferConflict& c);
void to_json(nlohmann::json& j, const TransferInfo& t);

// Speed over the last few seconds, so a stall shows soon and one fast burst
// does not promise too much.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    void reset() { samples_.clear(); }
    void add(Clock::time_point now, std::int64_t bytesDone);
    std::int64_t bytesPerSecond() const;
    // -1 when the speed or the total is not known yet.
    std::int64_t secondsLeft(std::int64_t bytesDone, std::int64_t bytesTotal) const;

private:
    static constexpr std::chrono::seconds kWindow{3};
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

} // namespace tarnel::sftp
