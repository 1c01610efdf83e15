/*
 * Runs one upload at a time on a thread of its own and keeps the state that says so. StartUpload
 * builds a job on the main thread and moves it into UploadWorker, which has RunUpload do the
 * storing and then hands the job back through the reports. FinishUpload must follow on the main
 * thread: until it joins the thread and clears the id, another start is refused. The grouping,
 * progress and time estimate helpers depend on none of this state.
 */
#include "upload/UploadWorker.h"

#include "platform/File.h"
#include "upload/ParallelUpload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

std::atomic<bool> UploadBusy{false};
std::thread UploadThread;
std::thread::id UploadThreadId;

namespace {

PServerRec RunningServer = nullptr;  // main thread only

} // namespace

// Scales the elapsed time by the larger ratio of left to done. After 10 s with 2 files done and 6
// left the ratio is 3; with 100 bytes done and 500 left it is 5, so the answer is 50 s.
std::chrono::duration<double> EstimateWorkLeft(std::chrono::steady_clock::duration elapsed, std::size_t filesDone,
                                               std::size_t filesLeft, std::int64_t bytesDone, std::int64_t bytesLeft)
{
    if (filesDone == 0 && bytesDone <= 0)
        return std::chrono::duration<double>::max();  // no pace yet: nothing at all went through
    double share = 0;
    if (filesDone > 0)
        share = static_cast<double>(filesLeft) / static_cast<double>(filesDone);
    // A negative bytesLeft counts as zero, so the byte ratio can't go below zero.
    if (bytesDone > 0)
        share = std::max(share, static_cast<double>(std::max<std::int64_t>(bytesLeft, 0)) / static_cast<double>(bytesDone));
    return std::chrono::duration<double>(elapsed) * share;
}

std::int64_t TUploadProgress::Done()
{
    std::lock_guard lock(lock_);
    return done_;
}

// With a total of 200, a done count going from 0 to 5 makes 2.5 percent, which rounds to 2 and
// moves the bar; one more byte makes 3.
std::optional<int> TUploadProgress::Advance(std::int64_t bytes, const std::function<void(int)>& show)
{
    std::lock_guard lock(lock_);
    done_ += bytes;
    if (total_ <= 0)
        return std::nullopt;  // nothing to measure by
    // Rounded to nearest, a half to the even neighbour (the default floating-point rounding).
    const double share = std::min(static_cast<double>(done_) / static_cast<double>(total_), 1.0);
    const int percent = static_cast<int>(std::nearbyint(share * 100.0));
    if (percent <= position_)
        return std::nullopt;
    position_ = percent;
    // Called with lock_ held, which keeps the positions in order. The callback must not call
    // Advance or Done on this object, as the mutex isn't recursive.
    if (show)
        show(percent);
    return percent;
}

// Adds to whatever groups already holds. GroupPartitions and GroupFiles run in parallel, one index
// for both, and a path listed twice is stored and counted twice.
void GroupByPartition(const TServerRec& server, const std::vector<std::wstring>& files, TUploadGroups& groups)
{
    for (const auto& path : files) {
        const std::optional<std::int64_t> size = FileSize(path);
        if (!size)
            continue;
        const PPartRec part = server.GetByExt(LowExt(path));
        if (part == nullptr)
            continue;
        const auto found = std::find(groups.GroupPartitions.begin(), groups.GroupPartitions.end(), part);
        // When the partition is new, this is the old size of the list, which is just the index
        // that the push below gives it.
        const size_t group = static_cast<size_t>(found - groups.GroupPartitions.begin());
        if (found == groups.GroupPartitions.end()) {
            groups.GroupPartitions.push_back(part);
            groups.GroupFiles.emplace_back();
        }
        groups.GroupFiles[group].push_back(path);
        ++groups.Total;
        groups.TotalBytes += *size;
    }
}

void FreeGroups(TUploadGroups& groups)
{
    groups.GroupFiles.clear();
    groups.GroupPartitions.clear();
}

// Each path through here ends in Finished, including those that upload nothing, because the main
// thread waits for the job to call FinishUpload.
void UploadWorker(std::unique_ptr<TUploadJob> job)
{
    IUploadReports& reports = *job->Reports;
    if (!job->Copy && !job->Files.empty()) {
        job->Outcome.Attempted = true;
        job->Outcome.Total = static_cast<int>(job->Files.size());
        job->Outcome.Failure = L"Сервер для загрузки не найден: его нет в списке серверов";
        for (const auto& path : job->Files)
            job->Outcome.NotStored.push_back(ExtractFileName(path));
    } else if (job->Copy && !job->Files.empty()) {
        const TServerRec& server = *job->Copy;
        if (server.PartitionCount() <= 0) {
            reports.WarnNoPartitions(L"У хоста \"" + server.Caption + L"\" отсутствуют разделы");
        } else {
            RunUpload(*job, server);
            // Cleared before the job is handed back, while UploadRunning() stays true until
            // FinishUpload.
            UploadBusy = false;
        }
    }
    // The reports object lives outside the job, so the reference stays usable while the job is
    // moved away.
    reports.Finished(std::move(job));  // the job now belongs to the main thread again
}

bool UploadRunning() { return UploadThreadId != std::thread::id(); }

bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, TRemoteClient& client,
                 IUploadReports& reports)
{
    return StartUpload(server, files, std::vector<TRemoteClient*>{&client}, reports);
}

bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, const std::vector<TRemoteClient*>& clients,
                 IUploadReports& reports)
{
    if (UploadRunning() || clients.empty())
        return false;
    // Set before the thread exists, so that it can't overwrite the worker's own clearing of the
    // flag.
    UploadBusy = true;
    auto job = std::make_unique<TUploadJob>();
    job->Server = server;
    job->Files = files;
    // Copied before the thread starts, so the worker never reads the store's record. A null server
    // leaves Copy empty, which the worker turns into a failure naming every file.
    if (server != nullptr)
        job->Copy.emplace(*server);
    job->Clients = clients;
    job->Reports = &reports;
    RunningServer = server;
    try {
        UploadThread = std::thread(UploadWorker, std::move(job));  // the worker's, until it hands it back
    } catch (...) {
        // No thread, no upload: nothing may stay busy.
        RunningServer = nullptr;
        UploadBusy = false;
        throw;
    }
    // From here on UploadRunning() is true; a failed thread start never reaches this line.
    UploadThreadId = UploadThread.get_id();
    return true;
}

void FinishUpload(std::unique_ptr<TUploadJob> job)
{
    job.reset();
    // The worker touches nothing after handing the job back; joining makes sure it has ended
    // before anything it used can go.
    if (UploadThread.joinable())
        UploadThread.join();
    UploadThreadId = std::thread::id();
    RunningServer = nullptr;
    UploadBusy = false;
}

bool UploadUsesServer(PServerRec server)
{
    // Compares addresses only. The null test matters because an upload started without a server
    // leaves RunningServer null.
    return server != nullptr && UploadRunning() && RunningServer == server;
}
