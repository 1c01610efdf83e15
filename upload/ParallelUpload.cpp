#include "upload/ParallelUpload.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "remote/SessionScheduler.h"
#include "upload/OpenedAhead.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

int IndexOf(const TServerRec& server, PPartRec part)
{
    for (int i = 0; i < server.PartitionCount(); ++i) {
        if (server.GetPartition(i) == part)
            return i;
    }
    return -1;
}

// Binds a connection's progress events to the job's bar for the length of one upload.
class TProgressBinding {
public:
    // `step`, when set, runs after each step of progress.
    TProgressBinding(TRemoteClient& client, TUploadProgress& progress, IUploadReports& reports,
                     std::function<void()> step)
        : client_(client)
    {
        client.OnWorkBegin = [this](TWorkMode, std::int64_t) { sent_ = 0; };
        client.OnWork = [this, &progress, &reports, step = std::move(step)](TWorkMode, std::int64_t done) {
            const std::int64_t more = done - sent_;
            sent_ = done;
            progress.Advance(more, [&reports](int position) { reports.ShowProgress(position); });
            if (step)
                step();
        };
    }
    ~TProgressBinding()
    {
        client_.OnWorkBegin = nullptr;
        client_.OnWork = nullptr;
    }
    TProgressBinding(const TProgressBinding&) = delete;
    TProgressBinding& operator=(const TProgressBinding&) = delete;

private:
    TRemoteClient& client_;
    std::int64_t sent_ = 0;  // of the file under way
};

// One upload over one or more connections (see TSessionScheduler). The first connection opens
// first: a refusal, a wrong password or a certificate question comes from it alone. Over FTP the
// others then open at once beside it, over SFTP once the first one's pace shows that they pay (see
// Paced()). Every connection takes the next file in group order, entering its partition's folder
// when it is not there yet, and the files of the same partition that follow go with it as one
// series. The first failure of a file ends the upload: the connections finish the files they have
// begun and take no more.
class TParallelUpload {
public:
    TParallelUpload(TUploadJob& job, const TServerRec& server, TUploadGroups& groups)
        : job_(job), server_(server), reports_(*job.Reports), groups_(groups), progress_(groups.TotalBytes),
          laneGroups_(job.Clients.size(), SIZE_MAX)
    {
        for (size_t group = 0; group < groups.GroupFiles.size(); ++group) {
            for (const auto& path : groups.GroupFiles[group])
                tasks_.push_back({group, path});
        }
        begun_.resize(tasks_.size());
    }

    void Run()
    {
        TRemoteClient& first = *job_.Clients.front();
        kept_ = first.Connected();
        // None but the first stays open between uploads.
        for (std::size_t i = 1; i < job_.Clients.size(); ++i)
            job_.Clients[i]->Disconnect();
        // A new connection mostly waits for the server: the first files are opened meanwhile.
        std::optional<TOpenedAhead> openedAhead;
        if (!kept_)
            openedAhead.emplace(FirstPaths(TOpenedAhead::kMostFiles));
        // The connections take the files opened ahead, if any.
        TOpenedAhead* const opened = openedAhead ? &*openedAhead : nullptr;
        const TEveryClientsEvent taking(job_.Clients, &TSessionEvents::TakeOpenedFile,
                                        opened == nullptr ? decltype(TSessionEvents::TakeOpenedFile)()
                                                          : [opened](const std::wstring& path) { return opened->Take(path); });
        try {
            if (!kept_)
                first.Connect();
        } catch (const std::exception& error) {
            Fail(L"Не удалось подключиться к серверу " + Quoted(server_.Caption), error);
            return;
        }
        if (openedAhead)
            openedAhead->Stop();
        reports_.ShowState(L"Загрузка файлов");
        reports_.ShowServer(server_.Host + L" (" + server_.Caption + L")");
        reports_.ShowProgress(0);

        TSessionScheduler scheduler(job_.Clients, std::min(server_.Connections, static_cast<int>(tasks_.size())));
        scheduler_ = &scheduler;
        for (std::size_t i = 0; i < tasks_.size(); ++i)
            scheduler.Add(i);
        std::vector<std::unique_ptr<TProgressBinding>> bindings;
        // What the sessions have to say reaches the outcome.
        const TEveryClientsEvent notices(job_.Clients, &TSessionEvents::OnNotice,
                                         [this](const std::wstring& text) { Notice(text); });
        const TEveryClientsEvent checks(job_.Clients, &TSessionEvents::OnChecked, [this](TStoredCheck check) {
            std::lock_guard lock(lock_);
            ++job_.Outcome.Checked.at(static_cast<std::size_t>(check));
        });
        for (TRemoteClient* client : job_.Clients) {
            const bool isFirst = client == &first;
            bindings.push_back(std::make_unique<TProgressBinding>(
                *client, progress_, reports_, isFirst ? [this] { Paced(); } : std::function<void()>()));
        }
        started_ = TClock::now();
        // A session that costs something to open pays off only where the files left take longer.
        const std::optional<TFurtherSessionCost> cost = first.FurtherSessionCost();
        openTime_ = cost ? cost->Open : std::chrono::milliseconds{0};
        pacing_ = cost && !Pays(cost->SmallFile * static_cast<double>(tasks_.size()), 4);

        TSessionScheduler::TSchedule schedule;
        schedule.Work = [this](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) { Store(lane, item); };
        schedule.Failed = [this](TSessionScheduler::TItem item, const std::exception& error) { Failed(item, error); };
        schedule.GivenBack = [this](TSessionScheduler::TItem item, const std::exception& error) { Retried(item, error); };
        schedule.Unreachable = [this](const std::exception& error) {
            Fail(L"Не удалось подключиться к серверу " + Quoted(server_.Caption), error);
        };
        schedule.StopAtFirstFailure = true;
        schedule.OpenFurtherAtOnce = !pacing_;
        scheduler.Run(schedule);
        scheduler_ = nullptr;
        RemoveLeftBehind();
        for (std::size_t i = 1; i < job_.Clients.size(); ++i)
            job_.Clients[i]->Disconnect();
    }

private:
    struct TTask {
        size_t Group;
        std::wstring Path;
    };

    // A partition's folder that could not be entered.
    class EFolderFailed : public ERemoteError {
    public:
        EFolderFailed(const ERemoteError& error, std::wstring folder)
            : ERemoteError(error), folder_(std::move(folder)), notMade_(dynamic_cast<const EFolderNotMade*>(&error) != nullptr) {}
        const std::wstring& Folder() const { return folder_; }
        // The server refused to make it.
        bool NotMade() const { return notMade_; }

    private:
        std::wstring folder_;
        bool notMade_;
    };

    using TClock = std::chrono::steady_clock;

    // One event of every connection, set while the upload runs and cleared after it.
    template <typename THandler>
    class TEveryClientsEvent {
    public:
        TEveryClientsEvent(const std::vector<TRemoteClient*>& clients, THandler TSessionEvents::*event,
                           std::type_identity_t<THandler> handler)
            : clients_(clients), event_(event)
        {
            for (TRemoteClient* client : clients_)
                client->*event_ = handler;
        }
        ~TEveryClientsEvent()
        {
            for (TRemoteClient* client : clients_)
                client->*event_ = nullptr;
        }
        TEveryClientsEvent(const TEveryClientsEvent&) = delete;
        TEveryClientsEvent& operator=(const TEveryClientsEvent&) = delete;

    private:
        const std::vector<TRemoteClient*>& clients_;
        THandler TSessionEvents::*event_;
    };

    void Notice(const std::wstring& text)
    {
        std::lock_guard lock(lock_);
        std::vector<std::wstring>& notices = job_.Outcome.Notices;
        if (std::find(notices.begin(), notices.end(), text) == notices.end())
            notices.push_back(text);
    }

    // The first `count` files, in the order the connections take them.
    std::vector<std::wstring> FirstPaths(std::size_t count) const
    {
        std::vector<std::wstring> paths;
        for (std::size_t i = 0; i < tasks_.size() && i < count; ++i)
            paths.push_back(tasks_[i].Path);
        return paths;
    }

    // A further SFTP session costs about what the first one took to open: a key exchange and a
    // login, on both machines, while the first one works on. It pays when the work left would keep
    // the first one busy for several times that: guessed from the round trip at the start (see
    // Run()), and once the first has stored files for that long, told by its pace. Otherwise the
    // first one finishes alone.
    bool Pays(std::chrono::duration<double> workLeft, double times) const { return workLeft > times * openTime_; }

    // The first connection's thread only.
    void Paced()
    {
        if (!pacing_)
            return;
        const auto elapsed = TClock::now() - started_;
        if (elapsed < openTime_)
            return;
        pacing_ = false;
        if (Pays(WorkLeft(elapsed), 2) && scheduler_ != nullptr)
            scheduler_->OpenFurther();
    }

    std::chrono::duration<double> WorkLeft(TClock::duration elapsed)
    {
        const std::int64_t bytesDone = progress_.Done();
        std::lock_guard lock(lock_);
        const std::size_t stored = job_.Outcome.Stored.size();
        return EstimateWorkLeft(elapsed, stored, tasks_.size() - stored, bytesDone, groups_.TotalBytes - bytesDone);
    }

    // Stores the item's file and the files of its partition that follow it, on the lane's
    // connection. A failure leaves the connection in no known folder.
    void Store(TSessionScheduler::TLane& lane, TSessionScheduler::TItem item)
    {
        try {
            StoreSeries(lane, item);
        } catch (...) {
            laneGroups_[lane.Index] = SIZE_MAX;
            throw;
        }
    }

    void StoreSeries(TSessionScheduler::TLane& lane, TSessionScheduler::TItem item)
    {
        const TTask& task = tasks_[item.Id];
        const PPartRec part = groups_.GroupPartitions[task.Group];
        if (laneGroups_[lane.Index] != task.Group) {
            EnterPartition(lane, *part);
            laneGroups_[lane.Index] = task.Group;
        }
        Begin(part, item.Id);
        // The files of the partition that come next follow this one on the connection; over
        // SFTP the small ones go up one round trip each. They are told stored in the order they
        // were handed out.
        std::deque<std::size_t> series{item.Id};
        const size_t group = task.Group;
        const auto next = [this, &lane, &series, group, part]() -> std::optional<std::wstring> {
            const auto following =
                lane.TakeNext([this, group](std::size_t id) { return tasks_[id].Group == group; });
            if (!following)
                return std::nullopt;
            Begin(part, following->Id);
            series.push_back(following->Id);
            return tasks_[following->Id].Path;
        };
        const bool first = lane.Index == 0;
        lane.Client.PutSeries(task.Path, next, [this, &lane, &series, part, first](const std::wstring& path) {
            Stored(part, path);
            lane.Finished(series.front());
            series.pop_front();
            if (first)
                Paced();
        });
    }

    // Enters a partition's folder, made first where it is missing, with every folder above it below
    // the site root. A missing site root is the user's setting, not ours to guess: it stays a failure.
    void EnterPartition(TSessionScheduler::TLane& lane, const TPartRec& part)
    {
        // Joined as they stand: the store keeps SiteRoot and WorkDir in the form the user gave. A
        // relative one is taken from the login folder for every partition alike.
        const std::wstring folder = PartitionFolder(server_, part);
        try {
            EnterFolder(lane, folder);
            return;
        } catch (const ERemoteError& error) {
            if (!lane.Client.Connected())
                throw EFolderFailed(error, folder);
        }
        if (!server_.SiteRoot.empty()) {
            try {
                lane.Client.ChangeDirFromHome(server_.SiteRoot);
            } catch (const ERemoteError& error) {
                throw EFolderFailed(error, server_.SiteRoot);
            }
        }
        for (const std::wstring& path : FoldersBelowRoot(server_.SiteRoot, part.WorkDir)) {
            try {
                if (EnterOrMakeFolder(lane.Client, path)) {
                    std::lock_guard lock(lock_);
                    job_.Outcome.FoldersMade.push_back(path);
                }
            } catch (const ERemoteError& error) {
                throw EFolderFailed(error, path);
            }
        }
    }

    // Enters a partition's folder. The first command on a connection kept from the upload before
    // finds out whether the server closed it while it was idle: then it is opened anew, silently.
    void EnterFolder(TSessionScheduler::TLane& lane, const std::wstring& folder)
    {
        const bool kept = lane.Index == 0 && std::exchange(kept_, false);
        try {
            lane.Client.ChangeDirFromHome(folder);
        } catch (const ERemoteError&) {
            if (!kept || lane.Client.Connected())
                throw;
            lane.Client.Connect();
            lane.Client.ChangeDirFromHome(folder);
        }
    }

    // A connection that went in the middle of a file leaves its temporary file behind: removed
    // over a connection opened for it, unless the user broke the upload off.
    void RemoveLeftBehind()
    {
        for (TRemoteClient* client : job_.Clients) {
            if (!client->HasLeftBehind() || client->Aborted())
                continue;
            try {
                if (client->Connected())
                    client->RemoveLeftBehind();
                else
                    client->Connect();  // which removes them
            } catch (const std::exception&) {
                // The server is gone: the names say what they are, and the next upload removes them.
            }
        }
    }

    // One line for each retry of a file whose connection was lost.
    void Retried(TSessionScheduler::TItem item, const std::exception& error)
    {
        const auto pause = std::chrono::duration_cast<std::chrono::seconds>(
            TSessionScheduler::kRetryPauses[item.Retries - 1]);
        std::lock_guard lock(lock_);
        job_.Outcome.Retries.push_back(
            L"Соединение с сервером " + Quoted(server_.Caption) + L" разорвано при загрузке файла " +
            Quoted(ExtractFileName(tasks_[item.Id].Path)) + L" (" + FailureReason(error) + L"): попытка " +
            std::to_wstring(item.Retries + 1) + L" из " + std::to_wstring(TSessionScheduler::kMaxRetries + 1) +
            L" через " + std::to_wstring(pause.count()) + L" с");
    }

    // Files that fail beside each other on several connections: the user is told of the one that
    // comes first in the upload's order, whichever connection was quicker to fail.
    void Failed(TSessionScheduler::TItem item, const std::exception& error)
    {
        if (const auto* folder = dynamic_cast<const EFolderFailed*>(&error)) {
            Fail((folder->NotMade() ? L"Не удалось создать папку " : L"Не удалось перейти в папку ") + Quoted(folder->Folder()) +
                     L" на сервере " + Quoted(server_.Caption),
                 error, item.Id);
            return;
        }
        const auto* file = dynamic_cast<const ERemoteFileError*>(&error);
        const std::wstring& path = file != nullptr ? file->LocalPath() : tasks_[item.Id].Path;
        Fail(L"Не удалось загрузить файл " + Quoted(ExtractFileName(path)) + L" на сервер " + Quoted(server_.Caption),
             error, item.Id);
    }

    // The labels name the file begun last, numbered in the order the files were first begun
    // (under the lock, so that the last one shown is the last one begun).
    void Begin(PPartRec part, std::size_t id)
    {
        std::lock_guard lock(lock_);
        if (std::exchange(shownPart_, part) != part)
            reports_.ShowPartition(part->Caption);
        if (!begun_[id]) {
            begun_[id] = true;
            ++begunCount_;
        }
        reports_.ShowFile(L"[" + std::to_wstring(begunCount_) + L"/" + std::to_wstring(groups_.Total) + L"] " +
                          ExtractFileName(tasks_[id].Path));
    }

    void Stored(PPartRec part, const std::wstring& path)
    {
        const int partIndex = IndexOf(server_, part);
        const std::wstring name = ExtractFileName(path);
        std::lock_guard lock(lock_);
        job_.Outcome.Stored.push_back({partIndex, name});
        // Under the lock, so that the main thread gets the stored files in the order of the outcome.
        reports_.FileStored(job_.Server, partIndex, name);
    }

    // The failure the user is told about: what failed, where and why. That of the file `place`
    // in the upload's order, when one came first.
    void Fail(const std::wstring& doing, const std::exception& error, std::size_t place = SIZE_MAX)
    {
        std::lock_guard lock(lock_);
        if (!job_.Outcome.Failure.empty() && place >= failedPlace_)
            return;
        job_.Outcome.Failure = doing + L": " + FailureReason(error);
        failedPlace_ = place;
    }

    TUploadJob& job_;
    const TServerRec& server_;
    IUploadReports& reports_;
    TUploadGroups& groups_;
    TUploadProgress progress_;
    std::vector<TTask> tasks_;  // the scheduler's items, in group order
    // Whose folder each connection is in; each connection's own thread alone.
    std::vector<std::size_t> laneGroups_;
    TSessionScheduler* scheduler_ = nullptr;
    std::mutex lock_;
    std::vector<bool> begun_;  // guarded by lock_, as are the members below
    int begunCount_ = 0;
    std::size_t failedPlace_ = SIZE_MAX;  // whose failure the outcome tells
    PPartRec shownPart_ = nullptr;
    // The first connection's thread only (and this one before the scheduler runs):
    bool kept_ = false;  // connected from the upload before, not used yet
    bool pacing_ = false;  // further connections wait for the first one's pace
    TClock::time_point started_;
    std::chrono::milliseconds openTime_{0};
};

// The files of the groups that were not stored, in group order: each stored file accounts for one
// file of its name in its partition.
std::vector<std::wstring> NotStoredNames(const TServerRec& server, const TUploadGroups& groups,
                                         const std::vector<TUploadOutcome::TStored>& stored)
{
    std::multiset<std::pair<int, std::wstring>> left;
    for (const auto& file : stored)
        left.insert({file.PartitionIndex, file.Name});
    std::vector<std::wstring> names;
    for (size_t group = 0; group < groups.GroupFiles.size(); ++group) {
        const int partIndex = IndexOf(server, groups.GroupPartitions[group]);
        for (const auto& path : groups.GroupFiles[group]) {
            const auto found = left.find({partIndex, ExtractFileName(path)});
            if (found != left.end())
                left.erase(found);
            else
                names.push_back(ExtractFileName(path));
        }
    }
    return names;
}

} // namespace

void RunUpload(TUploadJob& job, const TServerRec& server)
{
    job.Reports->ShowState(L"Подключение к хосту");
    // A connection kept from the upload before serves this one only when it goes to the same
    // place as the same user.
    for (TRemoteClient* client : job.Clients) {
        if (client->Connected() && !AddressedTo(*client, server))
            client->Disconnect();
        AddressClient(*client, server);
        client->OnCertificateProblem = [&job](const TCertificateProblem& problem) {
            return job.Reports->TrustCertificate(job.Server, problem);
        };
        client->OnHostKey = [&job, &server](const THostKey& key) {
            return server.TrustsHostKey(Utf8ToWide(key.Fingerprint)) || job.Reports->TrustHostKey(job.Server, key);
        };
    }

    TUploadGroups groups;
    GroupByPartition(server, job.Files, groups);
    job.Outcome.Attempted = true;
    job.Outcome.Total = groups.Total;
    job.Outcome.Skipped = static_cast<int>(job.Files.size()) - groups.Total;
    if (groups.Total > 0 && server.PasswordUnreadable()) {
        job.Outcome.Failure = L"Не удалось подключиться к серверу " + Quoted(server.Caption) + L": " +
                              kUnreadablePasswordReason;
    } else if (groups.Total > 0) {
        // The upload stops at its first failure; what was stored stays stored, and the user is
        // told what failed and how many files did not go.
        TParallelUpload(job, server, groups).Run();
    }
    if (!job.Outcome.Failure.empty())
        job.Outcome.NotStored = NotStoredNames(server, groups, job.Outcome.Stored);
    // After a success the first connection stays open for the next hand-over, which then pays
    // for no connect, TLS handshake and login; its owner closes it once it has been idle a while.
    for (TRemoteClient* client : job.Clients) {
        if (!job.Outcome.Failure.empty())
            client->Disconnect();
        client->OnCertificateProblem = nullptr;
        client->OnHostKey = nullptr;
    }
    FreeGroups(groups);
}
