/*
 * Runs queued copies between this computer and a server, each run on its own thread and a limited
 * number at once. A start checks its input, appends a Job to jobs_ and calls schedule, which hands
 * free slots to queued jobs. There run copies through copyTree, stores the outcome and calls
 * schedule again. Host carries progress and questions from the copy into the job and out as
 * events. The lock mu_ guards the list and the job states, and is let go before events go out or
 * threads are joined. A watcher thread breaks the connection of a run that falls silent.
 */
#include "sftp/transfer_service.h"

#include "sftp/file_entry.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_pipeline.h"
#include "ssh/ssh_session.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tarnel::sftp {

struct TransferService::Job {
    TransferInfo info;   // under mu_
    std::string remote;  // the remote path's bytes
    // The run's own while it runs; Resume and Forget touch it only between runs.
    CopyMemory memory;
    // Atomic because the copy checks it without mu_. It is still set under mu_, so ask cannot miss
    // a change between its test and its sleep.
    std::atomic<bool> cancel{false};
    std::optional<ConflictAnswer> answer; // under mu_
    RateMeter meter;                      // under mu_
    RateMeter::Clock::time_point lastProgress; // under mu_
    // The run's last sign of life, which watch compares with stallLimit. It is renewed when a run
    // starts and when a question ends, so neither the queue nor the person's thinking time counts
    // as silence.
    RateMeter::Clock::time_point lastActivity; // under mu_
    // Set by watch at most once per run: it keeps a silent run from being ended twice and tells
    // run which error to report.
    bool stalled = false;                      // under mu_
    std::thread thread;                   // under mu_
};

// What a run reports lands in its job and goes out as events, never with
// the lock held.
class TransferService::Host : public CopyHost {
public:
    Host(TransferService& service, std::shared_ptr<Job> job) : s_(service), job_(std::move(job)) {}

    bool cancelled() override { return job_->cancel.load(); }

    void working() override
    {
        MutexLock lock(s_.mu_);
        job_->lastActivity = RateMeter::Clock::now();
    }

    void counted(std::int64_t bytesTotal, std::int64_t filesTotal) override
    {
        TransferInfo copy;
        {
            MutexLock lock(s_.mu_);
            job_->lastActivity = RateMeter::Clock::now();
            job_->info.bytesTotal = bytesTotal;
            job_->info.filesTotal = filesTotal;
            copy = job_->info;
        }
        s_.emit(copy);
    }

    // Each report is stored, but an event goes out at most once per kProgressInterval. List is
    // therefore current between events, and the last figures travel with the closing event of run.
    void progress(std::int64_t bytesDone, std::int64_t filesDone) override
    {
        TransferInfo copy;
        {
            MutexLock lock(s_.mu_);
            auto now = RateMeter::Clock::now();
            TransferInfo& i = job_->info;
            i.bytesDone = bytesDone;
            i.filesDone = filesDone;
            job_->meter.add(now, bytesDone);
            job_->lastActivity = now;
            i.bytesPerSecond = job_->meter.bytesPerSecond();
            i.secondsLeft = job_->meter.secondsLeft(bytesDone, i.bytesTotal);
            if (now - job_->lastProgress < kProgressInterval) return;
            job_->lastProgress = now;
            copy = i;
        }
        s_.emit(copy);
    }

    // Blocks the copy's thread until AnswerConflict or a cancel. The "waiting" state hides the job
    // from watch, but the run keeps its slot: with a limit of 2 and both runs asking, nothing
    // queued starts.
    ConflictAnswer ask(const TransferConflict& conflict) override
    {
        TransferInfo copy;
        {
            MutexLock lock(s_.mu_);
            job_->info.state = "waiting";
            job_->info.conflict = conflict;
            // Cleared in the same locked step that sets "waiting". AnswerConflict accepts answers
            // only in that state, so an old answer cannot pass for this one and a new one is not
            // wiped.
            job_->answer.reset();
            copy = job_->info;
        }
        s_.emit(copy);
        ConflictAnswer answer = ConflictAnswer::Cancel;
        {
            MutexLock lock(s_.mu_);
            // All jobs share answered_, so a wake may be meant for another one and the condition
            // is tested again. If a cancel and an answer are both there, the cancel wins.
            s_.answered_.wait(lock.native(), [&] { return job_->answer || job_->cancel.load(); });
            if (job_->answer && !job_->cancel) answer = *job_->answer;
            job_->answer.reset();
            job_->info.state = "running";
            job_->lastActivity = RateMeter::Clock::now();
            job_->info.conflict.reset();
            copy = job_->info;
        }
        s_.emit(copy);
        return answer;
    }

private:
    TransferService& s_;
    std::shared_ptr<Job> job_;
};

// The whole text must be a number of at least 1. "3x" uses 1 of its 2 characters and gives the
// default, as do "0", an empty text and a number too large for int, for which stoi throws. Numbers
// above kMaxParallel are cut to it.
int TransferService::parallelFromSetting(const std::string& text)
{
    try {
        std::size_t used = 0;
        int n = std::stoi(text, &used);
        if (used == text.size() && n >= 1) return std::min(n, kMaxParallel);
    } catch (const std::exception&) {
    }
    return kDefaultParallel;
}

TransferService::TransferService(Hooks hooks) : hooks_(std::move(hooks))
{
    watcher_ = std::thread([this] { watch(); });
}

void TransferService::watch()
{
    // A quarter of the limit, kept between 50 ms and 1 s: a limit of 30 s gives 7.5 s and so 1 s,
    // one of 100 ms gives 25 ms and so 50 ms.
    const auto tick = std::clamp<std::chrono::milliseconds>(hooks_.stallLimit / 4, std::chrono::milliseconds(50),
        std::chrono::milliseconds(1000));
    MutexLock lock(mu_);
    // Until the last run ended: one stuck on a dead link still needs ending.
    while (!stopping_ || running_ > 0) {
        stop_.wait_for(lock.native(), tick);
        std::vector<std::string> dead;
        auto now = RateMeter::Clock::now();
        for (auto& job : jobs_) {
            if (job->info.state != "running" || job->stalled || now - job->lastActivity < hooks_.stallLimit) continue;
            job->stalled = true;
            dead.push_back(job->info.sessionId);
        }
        if (dead.empty()) continue;
        // A libssh call waiting on a silent peer holds the session's lock and
        // waits forever; breaking the socket is the only way to end it.
        lock.unlock();
        // The broken socket makes the copy's call fail, and run then marks the job failed. Other
        // runs on the same session lose their connection too.
        for (const auto& sessionId : dead)
            if (auto session = hooks_.session ? hooks_.session(sessionId) : nullptr) session->abortConnection();
        lock.lock();
    }
}

// Checked when a transfer is added or resumed and again when it runs, since the session may end
// while the job is queued.
Result<std::shared_ptr<ssh::SSHSession>> TransferService::liveSession(const std::string& sessionId) const
{
    auto session = hooks_.session ? hooks_.session(sessionId) : nullptr;
    if (!session) return Error("The SSH session " + sessionId + " is not open.");
    if (session->hasEnded()) return Error("The SSH session has ended; reconnect it first.");
    return session;
}

// The order matters. Open files go first, as their threads use this service. Once stopping_ is
// set, schedule starts no more runs. The threads are joined without mu_, which they need to store
// their outcome, and the watcher goes last because it may have to end a run stuck on a silent
// server.
TransferService::~TransferService()
{
    StopAllOpenWith();
    std::vector<std::thread> threads;
    {
        MutexLock lock(mu_);
        stopping_ = true;
        stop_.notify_all();
        for (auto& job : jobs_) {
            job->cancel = true;
            if (job->thread.joinable()) threads.push_back(std::move(job->thread));
        }
    }
    answered_.notify_all();
    for (auto& t : threads) t.join();
    watcher_.join();
}

void TransferService::emit(const TransferInfo& info)
{
    if (!hooks_.emit) return;
    // Local names need not be UTF-8; JSON text must be.
    hooks_.emit("sftp:transfer", nlohmann::json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The caller holds mu_, for the walk over jobs_ and for what it then reads in the job.
Result<std::shared_ptr<TransferService::Job>> TransferService::find(const std::string& id)
{
    for (auto& job : jobs_)
        if (job->info.id == id) return job;
    return Error("There is no transfer " + id + ".");
}

Result<std::string> TransferService::StartDownload(std::string sessionId, std::string remotePath, std::string localPath)
{
    // The paths change places here: add takes the local one first for both directions.
    return add("download", std::move(sessionId), std::move(localPath), std::move(remotePath));
}

Result<std::string> TransferService::StartUpload(std::string sessionId, std::string localPath, std::string remotePath)
{
    return add("upload", std::move(sessionId), std::move(localPath), std::move(remotePath));
}

// Refuses bad input before the job is listed, so a failed start leaves nothing behind and sends no
// event.
Result<std::string> TransferService::add(std::string direction, std::string sessionId, std::string localPath,
    std::string remotePathArg)
{
    auto remote = remotePath(remotePathArg);
    if (!remote.ok()) return Error("The remote path cannot be used: " + remote.error().message() + ".");
    if (localPath.empty() || localPath.front() != '/') return Error("The local path " + localPath + " is not absolute.");
    if (remote->empty()) return Error("The remote path is empty.");
    TRY(liveSession(sessionId));

    auto job = std::make_shared<Job>();
    job->remote = *remote;
    TransferInfo& i = job->info;
    i.direction = std::move(direction);
    i.sessionId = std::move(sessionId);
    // Named after the source, and before localPath is moved away below.
    i.name = displayText(baseName(i.direction == "download" ? *remote : localPath));
    i.localPath = std::move(localPath);
    i.remotePath = std::move(remotePathArg);
    TransferInfo copy;
    {
        MutexLock lock(mu_);
        if (stopping_) return Error("Tarnel is closing; no new transfer starts.");
        i.id = "transfer-" + std::to_string(nextId_++);
        jobs_.push_back(job);
        copy = i;
    }
    emit(copy);
    schedule();
    return copy.id;
}

// Fills free slots in list order; a resumed job keeps its old place and so goes before later ones.
// The limit is read afresh on each call and stops no run: if it falls from 3 to 1 with three
// running, nothing starts until all three have ended.
void TransferService::schedule()
{
    int limit = hooks_.parallel ? std::clamp(hooks_.parallel(), 1, kMaxParallel) : kDefaultParallel;
    std::vector<TransferInfo> started;
    std::vector<std::thread> old;
    {
        MutexLock lock(mu_);
        if (stopping_) return;
        for (auto& job : jobs_) {
            if (running_ >= limit) break;
            if (job->info.state != "queued") continue;
            ++running_;
            job->info.state = "running";
            job->info.bytesPerSecond = 0;
            job->info.secondsLeft = -1;
            job->meter.reset();
            job->lastProgress = {};
            job->lastActivity = RateMeter::Clock::now();
            job->stalled = false;
            // A run calls schedule at its end, on its own thread. If its job was resumed just
            // before, it finds that job queued here, and as a thread cannot join itself it is
            // detached instead.
            if (job->thread.joinable()) {
                // The thread of its last run, finished or finishing.
                if (job->thread.get_id() == std::this_thread::get_id()) job->thread.detach();
                else old.push_back(std::move(job->thread));
            }
            started.push_back(job->info);
            job->thread = std::thread([this, job] { run(job); });
        }
    }
    // Joined without mu_, which an old thread may still need for its own closing schedule call.
    for (auto& t : old) t.join();
    for (const auto& info : started) emit(info);
}

// The slot taken by schedule is given back in the same locked step that stores the final state,
// and only then is schedule called to fill it.
void TransferService::run(std::shared_ptr<Job> job)
{
    std::string sessionId, localPath;
    bool download = false;
    {
        MutexLock lock(mu_);
        sessionId = job->info.sessionId;
        localPath = job->info.localPath;
        download = job->info.direction == "download";
    }

    CopyOutcome outcome;
    auto session = liveSession(sessionId);
    if (!session.ok()) {
        outcome = {CopyOutcome::Kind::Failed, session.error().message()};
    } else if (auto pipeline = SFTPPipeline::Open(*session); !pipeline.ok()) {
        outcome = {CopyOutcome::Kind::Failed, "Could not open an SFTP channel for the transfer: " + pipeline.error().message() + "."};
    } else {
        auto remote = remoteEndpoint(*pipeline);
        auto local = localEndpoint();
        Host host(*this, job);
        // The memory belongs to the job, not the run, so a resumed run gets what the failed one
        // left in it.
        outcome = download ? copyTree(*remote, job->remote, *local, localPath, job->memory, host)
                           : copyTree(*local, localPath, *remote, job->remote, job->memory, host);
        (*pipeline)->Close();
    }

    TransferInfo copy;
    {
        MutexLock lock(mu_);
        --running_;
        TransferInfo& i = job->info;
        i.bytesPerSecond = 0;
        i.secondsLeft = -1;
        i.conflict.reset();
        switch (outcome.kind) {
        case CopyOutcome::Kind::Done: i.state = "done"; break;
        case CopyOutcome::Kind::Cancelled: i.state = "cancelled"; break;
        case CopyOutcome::Kind::Failed:
            i.state = "failed";
            // After a stall the copy's own error tells only of the broken connection, so the cause
            // is given instead. Seconds are rounded up: 1500 ms reads as 2.
            i.error = job->stalled ? "The server sent nothing for " +
                                         std::to_string(std::chrono::ceil<std::chrono::seconds>(hooks_.stallLimit).count()) +
                                         " seconds during the transfer, so the connection was closed."
                                   : outcome.error;
            i.resumable = true;
            break;
        }
        copy = i;
    }
    emit(copy);
    schedule();
}

// Does not wait for the run to end. A running or waiting job gets the flag and a wake, and its run
// sets the final state later. A queued job has no run to do that, so it becomes cancelled here. A
// finished one is left as it is.
Status TransferService::Cancel(std::string id)
{
    TransferInfo copy;
    {
        MutexLock lock(mu_);
        auto job = TRY(find(id));
        if (job->info.finished()) return ok();
        job->cancel = true;
        if (job->info.state != "queued") {
            answered_.notify_all();
            return ok();
        }
        job->info.state = "cancelled";
        copy = job->info;
    }
    emit(copy);
    return ok();
}

// Queues a failed job again, on a session that may differ from its first one.
Status TransferService::Resume(std::string id, std::string sessionId)
{
    TRY(liveSession(sessionId));
    TransferInfo copy;
    {
        MutexLock lock(mu_);
        auto job = TRY(find(id));
        if (job->info.state != "failed")
            return Error("Transfer " + id + " is " + job->info.state + "; only a failed transfer can be resumed.");
        // A cancel that came just before the failure may have left this set, and the new run would
        // then take itself for cancelled.
        job->cancel = false;
        job->info.sessionId = std::move(sessionId);
        job->info.state = "queued";
        job->info.error.clear();
        job->info.resumable = false;
        copy = job->info;
    }
    emit(copy);
    schedule();
    return ok();
}

Status TransferService::AnswerConflict(std::string id, std::string answerText, bool applyToAll)
{
    auto answer = conflictAnswerFromText(answerText);
    if (!answer) return Error("\"" + answerText + "\" is not an answer to a conflict (overwrite, skip, rename, resume or cancel).");
    {
        MutexLock lock(mu_);
        auto job = TRY(find(id));
        if (job->info.state != "waiting" || !job->info.conflict) return Error("Transfer " + id + " has no open question.");
        if (*answer == ConflictAnswer::Resume && !job->info.conflict->canResume)
            return Error("The transfer cannot resume into " + job->info.conflict->path + ": it is not shorter than the source.");
        // With the flag set too, cancelled() is true from here on, just as after Cancel.
        if (*answer == ConflictAnswer::Cancel) job->cancel = true;
        // The run waits in its question, so it reads this only after the answer.
        if (applyToAll) job->memory.forAll = *answer;
        job->answer = *answer;
    }
    answered_.notify_all();
    return ok();
}

std::vector<TransferInfo> TransferService::List()
{
    MutexLock lock(mu_);
    std::vector<TransferInfo> all;
    for (const auto& job : jobs_) all.push_back(job->info);
    return all;
}

Status TransferService::Forget(std::string id)
{
    std::shared_ptr<Job> job;
    std::thread thread;
    {
        MutexLock lock(mu_);
        job = TRY(find(id));
        if (!job->info.finished()) return Error("Transfer " + id + " is " + job->info.state + "; cancel it first.");
        // Once it is off the list, Resume can no longer find and queue it while its thread is
        // joined below.
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
        thread = std::move(job->thread);
    }
    // Joined without mu_, since the run may still be in its closing schedule call. After this no
    // run touches job->memory, so it is read without the lock.
    if (thread.joinable()) thread.join();
    if (job->memory.partsBegun.empty()) return ok();
    // The part files a failed transfer kept for its resume go with it.
    if (job->info.direction == "download") {
        for (const auto& target : job->memory.partsBegun) ::unlink((target + kUnfinishedSuffix).c_str());
    } else if (auto session = hooks_.session ? hooks_.session(job->info.sessionId) : nullptr) {
        // Removal on the server is best effort: without a session or a channel the part files stay
        // there, and Forget still succeeds.
        if (auto client = SFTPClient::Open(session); client.ok()) {
            for (const auto& target : job->memory.partsBegun) (void)(*client)->Remove(target + kUnfinishedSuffix);
            (*client)->Close();
        }
    }
    return ok();
}

} // namespace tarnel::sftp
