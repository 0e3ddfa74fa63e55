/*
 * Turns transfer state into JSON for the page and estimates speed and time left from timed byte
 * counts. The estimate needs samples added in time order, with bytesDone as a running total.
 */
#include "sftp/transfer.h"

#include <nlohmann/json.hpp>

namespace tarnel::sftp {

void to_json(nlohmann::json& j, const TransferConflict& c)
{
    j = nlohmann::json{{"path", c.path}, {"localSize", c.localSize}, {"localModTime", c.localModTime},
        {"remoteSize", c.remoteSize}, {"remoteModTime", c.remoteModTime}, {"canResume", c.canResume}};
}

void to_json(nlohmann::json& j, const TransferInfo& t)
{
    j = nlohmann::json{{"id", t.id}, {"direction", t.direction}, {"sessionId", t.sessionId}, {"name", t.name},
        {"localPath", t.localPath}, {"remotePath", t.remotePath}, {"state", t.state}, {"bytesDone", t.bytesDone},
        {"bytesTotal", t.bytesTotal}, {"filesDone", t.filesDone}, {"filesTotal", t.filesTotal},
        {"bytesPerSecond", t.bytesPerSecond}, {"secondsLeft", t.secondsLeft}, {"error", t.error},
        {"resumable", t.resumable}};
    // The key is present even without a conflict, as null. Both branches are spelled as json
    // because the conditional operator needs one common type.
    j["conflict"] = t.conflict ? nlohmann::json(*t.conflict) : nlohmann::json(nullptr);
}

void RateMeter::add(Clock::time_point now, std::int64_t bytesDone)
{
    // Trimming keeps one sample at or beyond the window's edge: with samples at 0 to 4 seconds,
    // the one at 0 goes and the span is 3 seconds.
    samples_.emplace_back(now, bytesDone);
    while (samples_.size() > 2 && now - samples_[1].first >= kWindow) samples_.pop_front();
}

std::int64_t RateMeter::bytesPerSecond() const
{
    if (samples_.size() < 2) return 0;
    auto seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    if (seconds <= 0) return 0;
    return static_cast<std::int64_t>(static_cast<double>(samples_.back().second - samples_.front().second) / seconds);
}

std::int64_t RateMeter::secondsLeft(std::int64_t bytesDone, std::int64_t bytesTotal) const
{
    std::int64_t speed = bytesPerSecond();
    if (bytesTotal < 0 || speed <= 0) return -1;
    std::int64_t left = std::max<std::int64_t>(0, bytesTotal - bytesDone);
    // Rounds up: 10 bytes left at 4 per second give 13 / 4 = 3 seconds.
    return (left + speed - 1) / speed;
}

} // namespace tarnel::sftp
